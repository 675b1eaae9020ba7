// A single-value broadcast cell with a version counter. The one sender replaces the value (which
// counts one version up and wakes every receiver waiting for a change); receivers read the current
// value at any time and wait for a change or for the sender to be dropped.
// Used for the cancel cell of a browser sign-in.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "velmora/runtime/notify.hpp"
#include "velmora/runtime/task.hpp"

namespace velmora::runtime {

enum class WatchChange {
  changed,         // a send happened since this receiver last saw the version
  sender_dropped,  // no send is unseen and the sender is gone, so none will come
};

namespace detail {

// What the cell shares between the sender and its receivers, apart from the value itself.
class WatchCore {
 public:
  WatchCore() = default;
  WatchCore(const WatchCore&) = delete;
  WatchCore& operator=(const WatchCore&) = delete;

  // Waits until the version differs from `seen` (then updates `seen`) or the sender is dropped.
  Task<WatchChange> wait_for_change(std::uint64_t& seen);
  [[nodiscard]] std::uint64_t version() const;
  void close_sender();

  // Replaces the value under the cell's lock, counts the version up and wakes the waiters.
  template <typename Replace>
  void publish(Replace&& replace) {
    {
      std::scoped_lock lock(mutex_);
      replace();
      ++version_;
    }
    changes_.notify_waiters();
  }

  template <typename Read>
  auto read(Read&& read_value) const {
    std::scoped_lock lock(mutex_);
    return read_value();
  }

 private:
  mutable std::mutex mutex_;
  std::uint64_t version_ = 0;
  bool sender_alive_ = true;
  Notify changes_;
};

template <typename T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  WatchCore core;
  T value;
};

}  // namespace detail

template <typename T>
class WatchReceiver {
 public:
  // A copy of the current value. Reading does not count as having seen a change.
  [[nodiscard]] T current() const {
    return state_->core.read([this] { return state_->value; });
  }

  // Ends at once when a send happened that this receiver has not yet been told about; otherwise
  // waits for the next send or for the sender's drop. Cancellable.
  Task<WatchChange> wait_for_change() { return state_->core.wait_for_change(seen_); }

 private:
  template <typename U>
  friend class WatchSender;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state)
      : state_(std::move(state)), seen_(state_->core.version()) {}

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

template <typename T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { close(); }

  // Stores the value, counts the version up and wakes every receiver waiting for a change. With
  // no receiver left the value is simply kept.
  void send(T value) {
    state_->core.publish([this, &value] { state_->value = std::move(value); });
  }

  // A new receiver that has seen the current version.
  [[nodiscard]] WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  void close() noexcept {
    if (state_) state_->core.close_sender();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

}  // namespace velmora::runtime
