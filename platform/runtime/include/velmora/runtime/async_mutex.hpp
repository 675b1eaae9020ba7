// Task-aware mutual exclusion: a task that waits for the lock suspends and gives up its thread;
// waiters get the lock in the order they asked for it. Used for the `Desktop` mutex, the lock over
// the running temporary sessions and every other lock that is held across waits.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "velmora/runtime/task.hpp"

namespace velmora::runtime {

class AsyncMutex {
 public:
  // Proof of holding the mutex; releases it when destroyed or on unlock(). Movable.
  class Lock {
   public:
    Lock(Lock&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Lock& operator=(Lock&& other) noexcept;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() { unlock(); }

    void unlock() noexcept;
    [[nodiscard]] bool owns_lock() const noexcept { return mutex_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Lock(AsyncMutex& mutex) noexcept : mutex_(&mutex) {}
    AsyncMutex* mutex_;
  };

  AsyncMutex() = default;
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits, first come first served, until the mutex is free. A cancelled wait (a lost race, a time
  // limit) throws and leaves the queue as if it had never asked.
  Task<Lock> lock();

  // Takes the mutex when it is free and nobody is queued for it; none otherwise.
  std::optional<Lock> try_lock();

 private:
  struct Waiter;
  void release() noexcept;
  void give_up(const std::shared_ptr<Waiter>& waiter) noexcept;

  std::mutex guard_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// A value that is only reached through an AsyncMutex: `auto state = co_await desktop.state.lock();
// state->mount...`. The guard keeps the mutex until it is destroyed.
template <typename T>
class MutexProtected {
 public:
  class Guard {
   public:
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }
    void unlock() noexcept { lock_.unlock(); }

   private:
    friend class MutexProtected;
    Guard(AsyncMutex::Lock lock, T& value) noexcept : lock_(std::move(lock)), value_(&value) {}
    AsyncMutex::Lock lock_;
    T* value_;
  };

  template <typename... Args>
  explicit MutexProtected(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Task<Guard> lock() { co_return Guard(co_await mutex_.lock(), value_); }

  std::optional<Guard> try_lock() {
    auto lock = mutex_.try_lock();
    if (!lock) return std::nullopt;
    return Guard(std::move(*lock), value_);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace velmora::runtime
