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
    ${VELMORA_SHELL_SOURCE}/settings.cpp
    ${VELMORA_SHELL_SOURCE}/reconnect.cpp
    ${VELMORA_SHELL_SOURCE}/links.cpp
    ${VELMORA_SHELL_SOURCE}/licenses.cpp
    ${VELMORA_SHELL_SOURCE}/temporary_cleanup.cpp)
  target_include_directories(velmora_desktop_core PUBLIC ${VELMORA_SHELL_SOURCE} PRIVATE ${generated_dir})
  target_link_libraries(velmora_desktop_core
    PUBLIC velmora_win velmora_json velmora_text nlohmann_json::nlohmann_json
    PRIVATE velmora_build_settings velmora_desktop_outcome velmora_compiler_settings)

  if(VELMORA_BUILD_TESTS)
    velmora_add_test(velmora_desktop_core_tests
      SOURCES
        ${VELMORA_SHELL_TESTS}/settings_test.cpp
        ${VELMORA_SHELL_TESTS}/licenses_test.cpp
        ${VELMORA_SHELL_TESTS}/links_test.cpp
        ${VELMORA_SHELL_TESTS}/reconnect_test.cpp
        ${VELMORA_SHELL_TESTS}/temporary_cleanup_test.cpp
      LIBRARIES velmora_desktop_core velmora_build_settings velmora_win_test_support
        velmora_win_file_system_recorder
      LABELS desktop)
  endif()
endif()

# The front-end files, Brotli-compressed with their script hashes; the scripts in the order of
# the global hash list.
set(VELMORA_UI_FILES
  index.html
  app.js presentation.js types.js
  theme/panel.css app.css fonts.css
  oauth-callback.html
  assets/ferrowind.svg assets/logo.svg images/pixelbg.png
  assets/Inter.woff2 assets/PlusJakartaSans.ttf
  assets/Inter-LICENSE.txt assets/PlusJakartaSans-LICENSE.txt)

if(TARGET velmora_desktop_core AND TARGET velmora_webview AND TARGET velmora_runtime
   AND TARGET velmora_account AND TARGET velmora_updates AND TARGET velmora_oauth)
  velmora_embed_assets(TARGET velmora_desktop_ui_assets
    DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/ui
    FILES ${VELMORA_UI_FILES}
    FUNCTION velmora::desktop::generated::ui_asset_table)

  # The default window icon, rendered from the application icon at build time.
  pkg_check_modules(VELMORA_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
  add_executable(velmora_make_window_icon ${CMAKE_CURRENT_SOURCE_DIR}/tools/make_window_icon.cpp)
  target_link_libraries(velmora_make_window_icon PRIVATE PkgConfig::VELMORA_PIXBUF velmora_compiler_settings)
  set(window_icon_source ${CMAKE_CURRENT_SOURCE_DIR}/icons/ferrowind-mount.svg)
  set(window_icon_pixels ${generated_dir}/window_icon_pixels.inc)
  add_custom_command(
    OUTPUT ${window_icon_pixels}
    # The image loaders keep caches for the life of the process; they are not leaks of the tool.
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
            $<TARGET_FILE:velmora_make_window_icon> ${window_icon_source} ${window_icon_pixels}
    DEPENDS velmora_make_window_icon ${window_icon_source}
    COMMENT "Rendering the default window icon"
    VERBATIM)

  add_library(velmora_desktop_shell STATIC
    ${VELMORA_SHELL_SOURCE}/assets.cpp
    ${VELMORA_SHELL_SOURCE}/cache_rules.cpp
    ${VELMORA_SHELL_SOURCE}/config.cpp
    ${VELMORA_SHELL_SOURCE}/commands.cpp
    ${VELMORA_SHELL_SOURCE}/connection.cpp
    ${VELMORA_SHELL_SOURCE}/connection_commands.cpp
    ${VELMORA_SHELL_SOURCE}/exit.cpp
    ${VELMORA_SHELL_SOURCE}/health.cpp
    ${VELMORA_SHELL_SOURCE}/login.cpp
    ${VELMORA_SHELL_SOURCE}/main.cpp
    ${VELMORA_SHELL_SOURCE}/mount.cpp
    ${VELMORA_SHELL_SOURCE}/settings_commands.cpp
    ${VELMORA_SHELL_SOURCE}/shell_integration.cpp
    ${VELMORA_SHELL_SOURCE}/temporary.cpp
    ${VELMORA_SHELL_SOURCE}/update_install.cpp
    ${window_icon_pixels})
  target_include_directories(velmora_desktop_shell PRIVATE ${generated_dir})
  target_link_libraries(velmora_desktop_shell
    PUBLIC velmora_desktop_core velmora_webview velmora_runtime velmora_account velmora_updates velmora_oauth velmora_build_settings
    PRIVATE velmora_desktop_ui_assets velmora_desktop_outcome velmora_compiler_settings)

  # The licence notice files lie beside the executable.
  file(GLOB VELMORA_LICENSE_FILES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/licenses/*.txt)
  add_executable(velmora_mount ${VELMORA_SHELL_SOURCE}/program.cpp)
  set_target_properties(velmora_mount PROPERTIES OUTPUT_NAME VelmoraMount.exe SUFFIX "")
  target_link_libraries(velmora_mount PRIVATE velmora_desktop_shell velmora_compiler_settings)
  add_custom_command(TARGET velmora_mount POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${VELMORA_LICENSE_FILES} $<TARGET_FILE_DIR:velmora_mount>
    VERBATIM)

  # The mount program lies beside the executable; this build ships the stand-in.
  if(TARGET velmora_fake_mount)
    set_target_properties(velmora_fake_mount PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    add_dependencies(velmora_mount velmora_fake_mount)
  endif()

  if(VELMORA_BUILD_TESTS)
    velmora_add_test(velmora_desktop_shell_tests
      SOURCES
        ${VELMORA_SHELL_TESTS}/cache_rules_test.cpp
        ${VELMORA_SHELL_TESTS}/commands_test.cpp
        ${VELMORA_SHELL_TESTS}/config_test.cpp
        ${VELMORA_SHELL_TESTS}/main_test.cpp
      LIBRARIES velmora_desktop_shell velmora_desktop_ui_assets velmora_win_test_support
      LABELS desktop)

    # The mount program control and the connection run the real stand-in mount program beside
    # VelmoraMount.exe; the connection also signs in, so its tests run in a Secret Service session.
    if(TARGET velmora_fake_mount AND TARGET velmora_fake_service)
      set(mount_test_definitions VELMORA_TEST_EXECUTABLE="$<TARGET_FILE_DIR:velmora_fake_mount>/VelmoraMount.exe")
      velmora_add_test(velmora_desktop_mount_tests
        SOURCES ${VELMORA_SHELL_TESTS}/mount_test.cpp
        LIBRARIES velmora_desktop_shell velmora_desktop_ui_assets velmora_win_test_support
        LABELS desktop)
      target_compile_definitions(velmora_desktop_mount_tests PRIVATE ${mount_test_definitions})
      add_dependencies(velmora_desktop_mount_tests velmora_fake_mount)

      block()
        set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/platform/win/tests/with_secret_service.sh)
        velmora_add_test(velmora_desktop_connection_tests
          SOURCES ${VELMORA_SHELL_TESTS}/connection_test.cpp ${VELMORA_SHELL_TESTS}/connection_commands_test.cpp
          LIBRARIES velmora_desktop_shell velmora_desktop_ui_assets velmora_win_test_support velmora_fake_service
          LABELS desktop)
      endblock()
      target_compile_definitions(velmora_desktop_connection_tests PRIVATE ${mount_test_definitions})
      target_include_directories(velmora_desktop_connection_tests PRIVATE ${VELMORA_SHELL_TESTS}/account)
      add_dependencies(velmora_desktop_connection_tests velmora_fake_mount)

      # The login command through the fake browser, which the test process makes the desktop's
      # default browser through its own XDG folders; it signs in, so it runs in a Secret Service session.
      if(TARGET fake-browser)
        block()
          set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/platform/win/tests/with_secret_service.sh)
          velmora_add_test(velmora_desktop_login_tests
            SOURCES ${VELMORA_SHELL_TESTS}/login_test.cpp
            LIBRARIES velmora_desktop_shell velmora_desktop_ui_assets velmora_win_test_support velmora_fake_service
              velmora_fake_browser velmora_http
            LABELS desktop)
        endblock()
        target_compile_definitions(velmora_desktop_login_tests PRIVATE ${mount_test_definitions}
          VELMORA_FAKE_BROWSER="$<TARGET_FILE:fake-browser>")
        target_include_directories(velmora_desktop_login_tests
          PRIVATE ${VELMORA_SHELL_TESTS}/account ${VELMORA_SHELL_TESTS}/oauth)
        add_dependencies(velmora_desktop_login_tests velmora_fake_mount fake-browser)
      endif()

      # Not a test: measures connecting and the idle loop (see the file's opening comment).
      add_executable(velmora_connection_benchmark ${VELMORA_SHELL_TESTS}/connection_benchmark.cpp)
      target_link_libraries(velmora_connection_benchmark PRIVATE velmora_desktop_shell velmora_desktop_ui_assets
        velmora_win_test_support velmora_fake_service GTest::gtest velmora_compiler_settings)
      target_compile_definitions(velmora_connection_benchmark PRIVATE ${mount_test_definitions})
      target_include_directories(velmora_connection_benchmark PRIVATE ${VELMORA_SHELL_TESTS}/account)
      add_dependencies(velmora_connection_benchmark velmora_fake_mount)

      # The settings, drive and onboarding commands run the stand-in for the mounted drive.
      velmora_add_test(velmora_desktop_settings_tests
        SOURCES ${VELMORA_SHELL_TESTS}/settings_commands_test.cpp
        LIBRARIES velmora_desktop_shell velmora_desktop_ui_assets velmora_win_test_support
        LABELS desktop)
      target_compile_definitions(velmora_desktop_settings_tests PRIVATE ${mount_test_definitions})
      add_dependencies(velmora_desktop_settings_tests velmora_fake_mount)

      # Temporary sessions run the stand-in in its admin-link mode; the exit sequence stops it in
      # both of its modes.
      foreach(suite IN ITEMS temporary exit)
        velmora_add_test(velmora_${suite}_tests
          SOURCES ${VELMORA_SHELL_TESTS}/${suite}_test.cpp
          LIBRARIES velmora_desktop_shell velmora_desktop_ui_assets velmora_win_test_support
          LABELS desktop)
        target_compile_definitions(velmora_${suite}_tests PRIVATE ${mount_test_definitions})
        add_dependencies(velmora_${suite}_tests velmora_fake_mount)
      endforeach()

      # The update hand-off downloads from the stand-in update host, stops the stand-in mount
      # program and starts the real swapwright.exe, which runs the stand-in installer.
      if(TARGET velmora_fake_update_host AND TARGET fake-installer)
        velmora_add_test(velmora_update_install_tests
          SOURCES ${VELMORA_SHELL_TESTS}/update_install_test.cpp
          LIBRARIES velmora_desktop_shell velmora_desktop_ui_assets velmora_win_test_support velmora_fake_update_host
          LABELS desktop)
        target_compile_definitions(velmora_update_install_tests PRIVATE ${mount_test_definitions}
          VELMORA_FAKE_INSTALLER="$<TARGET_FILE:fake-installer>")
        add_dependencies(velmora_update_install_tests velmora_fake_mount fake-installer swapwright)
      endif()
    endif()
  endif()
endif()

# The programs of the main journey against the stand-ins, for its end-to-end test and for
# scripts/run, which reads them from run-programs.env in the build folder.
if(TARGET velmora_mount AND TARGET status_notifier_watcher AND TARGET fake-ferrowind-service
   AND TARGET fake-update-host AND TARGET fake-installer AND TARGET fake-browser)
  set(VELMORA_JOURNEY_PROGRAMS
    VELMORA_APP=$<TARGET_FILE:velmora_mount>
    VELMORA_TRAY_TOOL=$<TARGET_FILE:status_notifier_watcher>
    VELMORA_SERVICE_PROGRAM=$<TARGET_FILE:fake-ferrowind-service>
    VELMORA_UPDATE_HOST_PROGRAM=$<TARGET_FILE:fake-update-host>
    VELMORA_FAKE_INSTALLER_PROGRAM=$<TARGET_FILE:fake-installer>
    VELMORA_BROWSER_PROGRAM=$<TARGET_FILE:fake-browser>)
  if(TARGET fake-server-health)
    list(APPEND VELMORA_JOURNEY_PROGRAMS VELMORA_HEALTH_PROGRAM=$<TARGET_FILE:fake-server-health>)
  endif()
  list(JOIN VELMORA_JOURNEY_PROGRAMS "\n" journey_programs)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/run-programs.env CONTENT "${journey_programs}\n")
endif()

# The health check asks the stand-in health endpoint, which listens on port 50000: in a network
# namespace of its own.
if(TARGET velmora_desktop_shell AND TARGET velmora_fake_server_health AND VELMORA_BUILD_TESTS)
  velmora_add_test(velmora_desktop_health_tests
    SOURCES ${VELMORA_SHELL_TESTS}/health_test.cpp
    LIBRARIES velmora_desktop_shell velmora_desktop_ui_assets velmora_fake_server_health
    LABELS desktop
    PRIVATE_NETWORK)
endif()

# End-to-end tests of VelmoraMount.exe in a private desktop session, with the framework's harness.
if(TARGET velmora_mount AND VELMORA_BUILD_TESTS AND TARGET status_notifier_watcher AND TARGET x11_window)
  find_program(VELMORA_NODE node REQUIRED)
  set(harness ${PROJECT_SOURCE_DIR}/platform/webview/tests/harness)

  # One suite of testing/e2e run by Node's test runner in a desktop session of its own, one at a
  # time: window and tray timing is what a loaded machine upsets. PRIVATE_NETWORK gives it a
  # network namespace for the stand-ins that listen on fixed ports.
  function(velmora_add_e2e_suite suite)
    cmake_parse_arguments(PARSE_ARGV 1 arg "PRIVATE_NETWORK" "" "ENVIRONMENT")
    set(command ${harness}/run_in_desktop_session.sh $<TARGET_FILE:status_notifier_watcher>
                ${VELMORA_NODE} --test --test-concurrency=1 ${PROJECT_SOURCE_DIR}/testing/e2e/${suite}.test.mjs)
    if(arg_PRIVATE_NETWORK)
      list(PREPEND command ${PROJECT_SOURCE_DIR}/testing/with_private_network.sh)
    endif()
    add_test(NAME desktop_${suite}_e2e COMMAND ${command})
    set_tests_properties(desktop_${suite}_e2e PROPERTIES
      LABELS e2e
      RUN_SERIAL TRUE
      TIMEOUT 600
      ENVIRONMENT "${arg_ENVIRONMENT};ASAN_OPTIONS=detect_leaks=0")
  endfunction()

  velmora_add_e2e_suite(shell ENVIRONMENT
    VELMORA_APP=$<TARGET_FILE:velmora_mount> VELMORA_TRAY_TOOL=$<TARGET_FILE:status_notifier_watcher>
    VELMORA_X11_TOOL=$<TARGET_FILE:x11_window> VELMORA_E2E_ARTIFACTS=${CMAKE_CURRENT_BINARY_DIR})

  # A browser sign-in through the fake browser against the stand-in service.
  if(TARGET fake-ferrowind-service AND TARGET fake-browser)
    velmora_add_e2e_suite(sign_in ENVIRONMENT
      VELMORA_APP=$<TARGET_FILE:velmora_mount> VELMORA_SERVICE_PROGRAM=$<TARGET_FILE:fake-ferrowind-service>
      VELMORA_FAKE_BROWSER=$<TARGET_FILE:fake-browser>)
  endif()

  # The main journey and its restarts against every stand-in, the health endpoint on port 50000
  # and the update host on port 443 among them.
  if(DEFINED VELMORA_JOURNEY_PROGRAMS AND TARGET fake-server-health)
    velmora_add_e2e_suite(journey PRIVATE_NETWORK ENVIRONMENT
      ${VELMORA_JOURNEY_PROGRAMS} VELMORA_E2E_ARTIFACTS=${CMAKE_CURRENT_BINARY_DIR})
  endif()

  # The update journey against every stand-in. The instance that the helper starts again is read
  # through the accessibility bus.
  if(DEFINED VELMORA_JOURNEY_PROGRAMS AND TARGET accessible_text)
    velmora_add_e2e_suite(updates PRIVATE_NETWORK ENVIRONMENT
      ${VELMORA_JOURNEY_PROGRAMS} VELMORA_ACCESSIBLE_TEXT_TOOL=$<TARGET_FILE:accessible_text>)
  endif()

  # What scripts/run does for a person at a screen, against every stand-in, with Chromium as the
  # browser the sign-in opens.
  if(DEFINED VELMORA_JOURNEY_PROGRAMS)
    velmora_add_e2e_suite(run PRIVATE_NETWORK ENVIRONMENT
      ${VELMORA_JOURNEY_PROGRAMS} VELMORA_X11_TOOL=$<TARGET_FILE:x11_window>)
  endif()

  # The tray's Exit during a download, against the stand-in update host alone, with an application
  # of its own.
  if(TARGET fake-update-host AND TARGET fake-installer)
    velmora_add_e2e_suite(exit_during_download PRIVATE_NETWORK ENVIRONMENT
      VELMORA_APP=$<TARGET_FILE:velmora_mount> VELMORA_TRAY_TOOL=$<TARGET_FILE:status_notifier_watcher>
      VELMORA_UPDATE_HOST_PROGRAM=$<TARGET_FILE:fake-update-host>
      VELMORA_FAKE_INSTALLER_PROGRAM=$<TARGET_FILE:fake-installer>)
  endif()
endif()
