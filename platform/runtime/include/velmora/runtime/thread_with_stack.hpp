// A plain thread with a stack of a chosen size, for work that needs more stack than the system's
// default gives a thread: start-up builds the application context on one with 8 MiB.
#pragma once

#include <cstddef>
#include <functional>

namespace velmora::runtime {

// Runs `work` on a new thread whose stack holds at least `stack_bytes` and waits for it to end;
// an exception that ends `work` is rethrown here. False, without running `work`, when no thread
// with that stack can be created.
bool run_on_thread_with_stack(std::size_t stack_bytes, std::move_only_function<void()> work);

}  // namespace velmora::runtime
