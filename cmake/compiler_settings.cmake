# Warnings and sanitizers shared by every target of the tree.
add_library(velmora_compiler_settings INTERFACE)
target_compile_options(velmora_compiler_settings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough)

# The test run refuses new warnings. Other builds only show them: at -O2 GCC also reports on library
# code (Asio, libstdc++) inlined into ours, and what it reports there changes with the compiler's
# version and the optimisation level.
if(VELMORA_WARNINGS_AS_ERRORS)
  target_compile_options(velmora_compiler_settings INTERFACE -Werror)
endif()

# A unity build (CMAKE_UNITY_BUILD, which the test run uses) compiles each target's sources as one
# translation unit; GCC then reads every source but the first as a header and takes a class that
# holds a type of its own source's anonymous namespace for a fault of a header.
if(CMAKE_UNITY_BUILD)
  target_compile_options(velmora_compiler_settings INTERFACE -Wno-subobject-linkage)
endif()

# The instrumented test programs are large; GNU gold links them in about half the time and with a
# fraction of the default linker's disk traffic.
if(NOT WIN32)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=gold VELMORA_LINKER_GOLD)
  if(VELMORA_LINKER_GOLD)
    add_link_options(-fuse-ld=gold)
  endif()
endif()

# UndefinedBehaviorSanitizer runs without two of its checks, which cost a quarter of the
# instrumented build's compile time: the null check (a null dereference stops the program anyway,
# and AddressSanitizer reports it with its stack) and the alignment check (the x86-64 code reads
# misaligned data correctly, and this code keeps none on purpose).
if(VELMORA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=alignment,null -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# A build for AFL++ instruments every target with GCC's trace-pc hook (AFL++'s own GCC plug-in does
# not load into GCC 12.2) and links the hook's implementation, which counts edges into AFL++'s map.
if(VELMORA_FUZZ_AFL)
  add_library(velmora_fuzz_coverage STATIC ${PROJECT_SOURCE_DIR}/fuzz/afl/coverage.c)
  target_compile_options(velmora_fuzz_coverage PRIVATE -fno-sanitize=all)
  add_compile_options(-fsanitize-coverage=trace-pc)
  link_libraries(velmora_fuzz_coverage)
endif()

# Adds a GoogleTest executable built from the given sources and registers its tests with CTest.
# PRIVATE_NETWORK runs it (its test listing included) in a network namespace of its own, for tests
# that listen on fixed ports. Every test also carries the build's VELMORA_TEST_PROPERTIES, if any.
function(velmora_add_test name)
  cmake_parse_arguments(ARG "PRIVATE_NETWORK" "" "SOURCES;LIBRARIES;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} velmora_compiler_settings GTest::gmock GTest::gtest_main)
  if(ARG_PRIVATE_NETWORK)
    set_target_properties(${name} PROPERTIES
      CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/testing/with_private_network.sh)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES ${VELMORA_TEST_PROPERTIES} LABELS "${ARG_LABELS}")
endfunction()
