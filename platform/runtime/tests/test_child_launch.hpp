// Starting the tests' own child program (test_child.cpp) from a task.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "velmora/runtime/child_process.hpp"

namespace velmora::runtime::testing {

inline std::string hex_of(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char byte : bytes) {
    hex.push_back(digits[byte >> 4]);
    hex.push_back(digits[byte & 0x0f]);
  }
  return hex;
}

inline ChildCommand test_child_command(std::vector<std::string> arguments) {
  ChildCommand command;
  command.program = VELMORA_TEST_CHILD;
  command.arguments = std::move(arguments);
  return command;
}

inline Task<Child> start_test_child_with(ChildCommand command) {
  auto child = Child::start(co_await current_executor(), command);
  if (!child) throw std::system_error(child.error(), "starting the test child");
  co_return std::move(*child);
}

// Takes the arguments one by one: a braced list inside a co_await expression trips GCC 12.
template <typename... Arguments>
Task<Child> start_test_child(const Arguments&... arguments) {
  return start_test_child_with(test_child_command({std::string(arguments)...}));
}

}  // namespace velmora::runtime::testing
