/*
 * Carries work from any thread to the GLib main loop. post queues a job and sees that an idle
 * source is pending; drain runs the jobs in order on the loop's thread. call waits for its job
 * through a promise, and close refuses further posts and drops what has not been taken up. The
 * state is shared with the pending source, so it can outlive the queue object.
 */
#include "main_thread_queue.hpp"

#include <future>

#include <glib.h>

#include "callback_guard.hpp"

namespace velmora::webview::detail {

namespace {
constexpr std::string_view loop_ended = "The application has ended.";
}

MainThreadQueue::MainThreadQueue() : shared_(std::make_shared<Shared>()) {}

bool MainThreadQueue::post(std::move_only_function<void()> work) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->closed) return false;
  shared_->work.push_back(std::move(work));
  // One source serves many posts: three jobs queued before the loop turns add a single source.
  if (!shared_->wake_pending) {
    shared_->wake_pending = true;
    // An idle source (not g_main_context_invoke) so that a post from the main thread runs later.
    auto holder = std::make_unique<std::shared_ptr<Shared>>(shared_);
    g_idle_add_full(G_PRIORITY_DEFAULT, &MainThreadQueue::drain, holder.release(), [](void* data) {
      std::unique_ptr<std::shared_ptr<Shared>>(static_cast<std::shared_ptr<Shared>*>(data));
    });
  }
  return true;
}

int MainThreadQueue::drain(void* data) {
  auto& shared = *static_cast<std::shared_ptr<Shared>*>(data);
  for (;;) {
    // Jobs run outside the lock, so a job may call post itself; the next round picks up what it
    // added.
    std::deque<std::move_only_function<void()>> batch;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->work.empty() || shared->closed) {
        // Cleared under the same lock that saw the queue empty, so a later post adds a new source
        // and its job is not stranded.
        shared->wake_pending = false;
        return G_SOURCE_REMOVE;
      }
      batch.swap(shared->work);
    }
    // One failing job does not hold back the ones after it.
    for (auto& work : batch) guarded("main-thread work", work);
  }
}

std::expected<void, std::string> MainThreadQueue::call(std::move_only_function<void()> work,
                                                       bool on_main_thread) {
  if (on_main_thread) {
    work();
    return {};
  }
  std::promise<void> done;
  auto finished = done.get_future();
  const bool posted = post([work = std::move(work), done = std::move(done)]() mutable {
    try {
      work();
    } catch (...) {
      done.set_exception(std::current_exception());  // thrown again in the waiting thread
      return;
    }
    done.set_value();
  });
  if (!posted) return std::unexpected(std::string(loop_ended));
  try {
    finished.get();
  } catch (const std::future_error& error) {
    // The job's own exceptions arrive here too, so a future_error with another code is passed on.
    if (error.code() != std::future_errc::broken_promise) throw;
    return std::unexpected(std::string(loop_ended));  // the job was dropped unrun
  }
  return {};
}

void MainThreadQueue::close() {
  // Declared outside the locked block, so the jobs are destroyed after the mutex is released;
  // their destructors may then post without a deadlock.
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    dropped.swap(shared_->work);
  }
}

}  // namespace velmora::webview::detail
