# Precompiled headers for the Linux build. The build's own timings show most of a source's time in
# the headers nearly every source parses again: nlohmann/json, Boost.Asio's coroutine support and,
# in the tests, GoogleTest. They are precompiled twice, once for the libraries and programs and once
# (with GoogleTest) for the tests, and every target of the tree reuses one of the two; that needs
# the same compile options everywhere, so -pthread (which some libraries' flags bring) is given to
# all. VELMORA_PRECOMPILED_HEADERS=OFF builds without them, which a source that forgets an include
# of its own then shows.
option(VELMORA_PRECOMPILED_HEADERS "Reuse precompiled headers of the most included libraries" ON)
# A unity build (see scripts/test) parses those headers once per target already; loading the
# precompiled ones there costs about as much as it saves.
if(NOT VELMORA_PRECOMPILED_HEADERS OR VELMORA_FUZZ_AFL OR CMAKE_UNITY_BUILD)
  return()
endif()

add_compile_options(-pthread)

set(velmora_precompiled_library_headers
  <nlohmann/json.hpp>
  <boost/asio/any_io_executor.hpp>
  <boost/asio/as_tuple.hpp>
  <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp>
  <boost/asio/deferred.hpp>
  <boost/asio/detached.hpp>
  <boost/asio/experimental/concurrent_channel.hpp>
  <boost/asio/experimental/parallel_group.hpp>
  <boost/asio/io_context.hpp>
  <boost/asio/post.hpp>
  <boost/asio/steady_timer.hpp>
  <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp>
  <chrono> <expected> <filesystem> <functional> <map> <memory> <optional> <string> <string_view>
  <vector>)

add_library(velmora_precompiled_library OBJECT ${CMAKE_CURRENT_LIST_DIR}/precompiled_headers.cpp)
target_link_libraries(velmora_precompiled_library PRIVATE velmora_compiler_settings)
target_precompile_headers(velmora_precompiled_library PRIVATE ${velmora_precompiled_library_headers})

if(VELMORA_BUILD_TESTS)
  add_library(velmora_precompiled_tests OBJECT ${CMAKE_CURRENT_LIST_DIR}/precompiled_headers.cpp)
  target_link_libraries(velmora_precompiled_tests PRIVATE velmora_compiler_settings GTest::gmock GTest::gtest)
  target_precompile_headers(velmora_precompiled_tests PRIVATE
    ${velmora_precompiled_library_headers} <gmock/gmock.h> <gtest/gtest.h>)
endif()

# Gives every C++ target below directory that uses the tree's compiler settings one of the two:
# the tests' when it links GoogleTest, the libraries' otherwise.
function(velmora_reuse_precompiled_headers directory)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|MODULE_LIBRARY)$" OR
       target MATCHES "^velmora_precompiled_")
      continue()
    endif()
    get_target_property(links ${target} LINK_LIBRARIES)
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.c$")
    if(NOT "velmora_compiler_settings" IN_LIST links OR sources)
      continue()
    endif()
    if(TARGET velmora_precompiled_tests AND ("GTest::gtest_main" IN_LIST links OR "GTest::gtest" IN_LIST links))
      target_precompile_headers(${target} REUSE_FROM velmora_precompiled_tests)
    else()
      target_precompile_headers(${target} REUSE_FROM velmora_precompiled_library)
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    velmora_reuse_precompiled_headers(${subdirectory})
  endforeach()
endfunction()
