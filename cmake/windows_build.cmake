# What the Windows build adds: Windows API versions and names, static programs that run without the
# compiler's DLLs beside them, RC for the helper's resources, GoogleTest built from Debian's sources
# with this compiler, and Wine to run the tests.
enable_language(RC)

add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
add_link_options(-static)
# Where a build does not inline std::type_info::operator== (-O0, -Os), a static C++23 link meets
# it both in the program and in the compiler's own library (GCC bug 110572); the two are the same
# function, so the linker keeps the first. Release builds, which inline it, and the Linux build
# still report duplicates of our own.
add_link_options($<$<CONFIG:Debug,MinSizeRel>:-Wl,--allow-multiple-definition>)

if(VELMORA_BUILD_TESTS)
  enable_testing()
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    find_program(VELMORA_WINE wine REQUIRED)
    find_program(VELMORA_WINEBOOT wineboot REQUIRED)
    find_program(VELMORA_WINESERVER wineserver REQUIRED)
    set(VELMORA_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/run_under_wine.sh.in ${CMAKE_BINARY_DIR}/run-under-wine
      @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/run-under-wine)
    # The prefix's Wine server and services start before the first test and end after the last,
    # apart from every test's output (see the script).
    add_test(NAME wine_server_start COMMAND ${CMAKE_BINARY_DIR}/run-under-wine --start-server)
    add_test(NAME wine_server_end COMMAND ${CMAKE_BINARY_DIR}/run-under-wine --end-server)
    set_tests_properties(wine_server_start PROPERTIES FIXTURES_SETUP wine_server)
    set_tests_properties(wine_server_end PROPERTIES FIXTURES_CLEANUP wine_server)
    set(VELMORA_TEST_PROPERTIES FIXTURES_REQUIRED wine_server)
  endif()

  set(VELMORA_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources, built with this compiler")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # Its build names its libraries GTest::gtest, GTest::gmock and so on, as the Linux package does.
  add_subdirectory(${VELMORA_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  include(GoogleTest)
endif()
