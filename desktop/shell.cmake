# The desktop application's shell: settings, licence notices, command line, reconnect state,
# command bridge, configuration with the embedded front-end, start-up, and VelmoraMount.exe.
# Included by desktop/CMakeLists.txt; each target is defined once the layers it needs exist.

find_package(nlohmann_json 3.11 REQUIRED)

set(VELMORA_SHELL_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src)
set(VELMORA_SHELL_TESTS ${CMAKE_CURRENT_SOURCE_DIR}/tests)

# The three built-in notice texts, composed from their parts into raw string literals.
function(velmora_built_in_notice_texts output)
  set(parts_dir ${VELMORA_SHELL_SOURCE}/built_in_notices)
  set(notices
    "mount_notice_text:mount.txt,GPL-3.0.txt"
    "winfsp_notice_text:winfsp.txt,GPL-3.0.txt"
    "stdutils_notice_text:stdutils.txt,LGPL-2.1.txt,stdutils-linking.txt")
  set(content "// Generated from desktop/src/built_in_notices. Do not edit.\n")
  foreach(notice IN LISTS notices)
    string(REGEX REPLACE "[:,]" ";" fields "${notice}")
    list(POP_FRONT fields name)
    set(text "")
    foreach(file IN LISTS fields)
      file(READ ${parts_dir}/${file} part)
      string(APPEND text "${part}")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${parts_dir}/${file})
    endforeach()
    string(APPEND content "constexpr std::string_view ${name} = R\"notice(${text})notice\";\n")
  endforeach()
  # Written through a copy so that an unchanged text does not rebuild its users.
  file(WRITE ${output}.new "${content}")
  configure_file(${output}.new ${output} COPYONLY)
endfunction()

if(TARGET velmora_win AND TARGET velmora_json)
  set(generated_dir ${CMAKE_CURRENT_BINARY_DIR}/shell_generated)
  velmora_built_in_notice_texts(${generated_dir}/built_in_notice_texts.inc)

  # The parts that need no display, no runtime and no service client.
  add_library(velmora_desktop_core STATIC
    ${VELMORA_SHELL_SOURCE}/unicode_text.cpp
    ${VELMORA_SHELL_SOURCE}/settings.cpp
    ${VELMORA_SHELL_SOURCE}/reconnect.cpp
    ${VELMORA_SHELL_SOURCE}/links.cpp
    ${VELMORA_SHELL_SOURCE}/licenses.cpp)
  target_include_directories(velmora_desktop_core PUBLIC ${VELMORA_SHELL_SOURCE} PRIVATE ${generated_dir})
  target_link_libraries(velmora_desktop_core
    PUBLIC velmora_win velmora_json nlohmann_json::nlohmann_json
    PRIVATE velmora_compiler_settings)

  if(VELMORA_BUILD_TESTS)
    velmora_add_test(velmora_desktop_core_tests
      SOURCES
        ${VELMORA_SHELL_TESTS}/settings_test.cpp
        ${VELMORA_SHELL_TESTS}/licenses_test.cpp
        ${VELMORA_SHELL_TESTS}/links_test.cpp
        ${VELMORA_SHELL_TESTS}/reconnect_test.cpp
        ${VELMORA_SHELL_TESTS}/unicode_text_test.cpp
      LIBRARIES velmora_desktop_core velmora_win_test_support
      LABELS desktop)
  endif()
endif()
