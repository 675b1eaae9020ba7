/*
 * Checks that run_on_thread_with_stack runs a callable on another thread with at least the stack
 * asked for, passes its exception to the caller, and returns false without running it for an
 * impossible size. The callable measures its own thread and writes to the test's locals, which are
 * read after the call returns.
 */
#include "velmora/runtime/thread_with_stack.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <stdexcept>
#include <thread>

namespace velmora::runtime {
namespace {

constexpr std::size_t eight_mebibytes = 8 * 1024 * 1024;

// Gives 0 when the attributes cannot be read, which fails the callers' lower-bound checks.
std::size_t current_stack_size() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
  std::size_t size = 0;
  pthread_attr_getstacksize(&attributes, &size);
  pthread_attr_destroy(&attributes);
  return size;
}

TEST(RunOnThreadWithStack, runs_the_work_on_another_thread_with_the_stack_asked_for) {
  std::size_t stack = 0;
  std::thread::id worker;
  ASSERT_TRUE(run_on_thread_with_stack(eight_mebibytes, [&] {
    stack = current_stack_size();
    worker = std::this_thread::get_id();
  }));
  EXPECT_GE(stack, eight_mebibytes);
  EXPECT_NE(worker, std::this_thread::get_id());

  // A second, larger size shows that the argument decides: 8 MiB could also be a default.
  ASSERT_TRUE(run_on_thread_with_stack(3 * eight_mebibytes, [&] { stack = current_stack_size(); }));
  EXPECT_GE(stack, 3 * eight_mebibytes);
}

TEST(RunOnThreadWithStack, rethrows_what_ends_the_work) {
  EXPECT_THROW(run_on_thread_with_stack(eight_mebibytes, [] { throw std::runtime_error("x"); }),
               std::runtime_error);
}

TEST(RunOnThreadWithStack, refuses_a_stack_no_thread_can_have_without_running_the_work) {
  bool ran = false;
  EXPECT_FALSE(run_on_thread_with_stack(SIZE_MAX / 2, [&] { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace velmora::runtime
