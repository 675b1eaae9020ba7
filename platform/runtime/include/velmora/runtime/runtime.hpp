// The asynchronous runtime: a pool of worker threads that runs the tasks and a separate pool of
// blocking threads for work that would hold a worker (libcurl transfers, dialogs, long file work).
// Built once at start-up; commands, background loops and readers are spawned on it.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "velmora/runtime/task.hpp"

namespace velmora::runtime {

// Threads of the blocking pool; blocking work beyond this many waits for a free thread.
inline constexpr std::size_t default_blocking_threads = 16;

struct RuntimeOptions {
  // Zero means one per processor core (at least two).
  std::size_t worker_threads = 0;
  std::size_t blocking_threads = default_blocking_threads;
};

// Owns both pools. Destruction stops them, waits for the threads (and so for blocking work that
// is already running) and then destroys the tasks that have not finished. Every object bound to
// the runtime (child processes, readers, sockets, timers) must be gone before it is destroyed.
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The worker pool's executor, for I/O objects made outside a task (a task uses current_executor()).
  [[nodiscard]] Executor executor() const;

  // Starts a task that nobody waits for; see the free spawn().
  void spawn(Task<void> task) const;

  // Runs the task on the runtime and blocks the calling plain thread until it ends; returns its
  // value or rethrows its exception. Never call it from a task or a blocking-pool thread.
  template <typename T>
  T block_on(Task<T> task) const;

 private:
  void run_to_completion(Task<void> task) const;

  struct Pools;
  std::unique_ptr<Pools> pools_;
};

// Starts a task nobody waits for, on its own serialised executor of the runtime that `executor`
// belongs to. An exception that ends the task is caught and reported on the error stream (by its
// type only: its text could carry data that must not be logged).
void spawn(const Executor& executor, Task<void> task);

namespace detail {

// Runs `work` on the blocking pool of the runtime that runs the calling task.
Task<void> run_on_blocking_pool(std::move_only_function<void()> work);

template <typename T>
Task<void> store_result(Task<T> task, std::optional<T>& result) {
  result.emplace(co_await std::move(task));
}

}  // namespace detail

// Runs `work` on the blocking pool and suspends the calling task (not its thread) until it returns;
// gives its value or rethrows its exception. Blocking work cannot be cancelled: a race or time
// limit around it ends only when the work has returned.
template <typename F>
  requires std::invocable<F&>
Task<std::invoke_result_t<F&>> spawn_blocking(F work) {
  using Result = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<Result>) {
    co_await detail::run_on_blocking_pool(std::move(work));
  } else {
    std::optional<Result> result;
    co_await detail::run_on_blocking_pool([&result, &work] { result.emplace(work()); });
    co_return std::move(*result);
  }
}

template <typename T>
T Runtime::block_on(Task<T> task) const {
  if constexpr (std::is_void_v<T>) {
    run_to_completion(std::move(task));
  } else {
    std::optional<T> result;
    run_to_completion(detail::store_result(std::move(task), result));
    return std::move(*result);
  }
}

}  // namespace velmora::runtime
