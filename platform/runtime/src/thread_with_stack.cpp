/*
 * Runs a function on a new thread with a chosen stack size and waits for it to end. False means
 * the thread could not be set up and the work never ran; an exception from the work is rethrown in
 * the caller.
 */
#include "velmora/runtime/thread_with_stack.hpp"

#include <pthread.h>

#include <exception>
#include <utility>

namespace velmora::runtime {
namespace {

struct ThreadWork {
  std::move_only_function<void()> work;
  std::exception_ptr failure;
};

void* run_work(void* argument) {
  auto& thread = *static_cast<ThreadWork*>(argument);
  try {
    thread.work();
  } catch (...) {
    // An exception leaving a thread's start function would end the program, so it is carried over
    // instead.
    thread.failure = std::current_exception();
  }
  return nullptr;
}

struct ThreadAttributes {
  pthread_attr_t value{};
  bool ready = pthread_attr_init(&value) == 0;
  ~ThreadAttributes() {
    if (ready) pthread_attr_destroy(&value);
  }
};

}  // namespace

bool run_on_thread_with_stack(std::size_t stack_bytes, std::move_only_function<void()> work) {
  ThreadAttributes attributes;
  if (!attributes.ready || pthread_attr_setstacksize(&attributes.value, stack_bytes) != 0) return false;
  ThreadWork thread{std::move(work), nullptr};
  pthread_t id{};
  if (pthread_create(&id, &attributes.value, run_work, &thread) != 0) return false;
  // The new thread uses `thread` on this stack, so it must end before the failure is read or this
  // function returns.
  pthread_join(id, nullptr);
  if (thread.failure) std::rethrow_exception(thread.failure);
  return true;
}

}  // namespace velmora::runtime
