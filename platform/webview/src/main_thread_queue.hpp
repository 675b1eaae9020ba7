// Work posted to the GTK main loop from any thread, run there in order; a job that throws is
// stopped and reported, and the next one runs. Closed when the loop ends: queued work is dropped
// (destroyed unrun) and later posts are refused.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <expected>
#include <string>

namespace velmora::webview::detail {

class MainThreadQueue {
 public:
  MainThreadQueue();
  bool post(std::move_only_function<void()> work);
  // Posts and waits; `on_main_thread` runs it directly instead. Either way an exception of the
  // work reaches the caller.
  std::expected<void, std::string> call(std::move_only_function<void()> work, bool on_main_thread);
  void close();

 private:
  struct Shared {
    std::mutex mutex;
    std::deque<std::move_only_function<void()>> work;
    bool closed = false;
    bool wake_pending = false;
  };
  static int drain(void* data);
  std::shared_ptr<Shared> shared_;
};

}  // namespace velmora::webview::detail
