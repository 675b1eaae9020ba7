#include "velmora/runtime/async_mutex.hpp"

#include <algorithm>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "scope_exit.hpp"

namespace velmora::runtime {

// One queued task: the mutex is handed over by a send on its channel, which holds the send when
// the task is not receiving yet.
struct AsyncMutex::Waiter {
  explicit Waiter(const Executor& executor) : handover(executor, 1) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> handover;
};

AsyncMutex::Lock& AsyncMutex::Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

void AsyncMutex::Lock::unlock() noexcept {
  if (auto* mutex = std::exchange(mutex_, nullptr)) mutex->release();
}

AsyncMutex::~AsyncMutex() = default;

Task<AsyncMutex::Lock> AsyncMutex::lock() {
  auto executor = co_await boost::asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::scoped_lock hold(guard_);
    if (!locked_) {
      locked_ = true;
    } else {
      waiter = std::make_shared<Waiter>(executor);
      waiters_.push_back(waiter);
    }
  }
  if (!waiter) co_return Lock(*this);

  bool handed_over = false;
  ScopeExit leave_queue([&] {
    if (!handed_over) give_up(waiter);
  });
  co_await waiter->handover.async_receive(boost::asio::use_awaitable);
  handed_over = true;
  co_return Lock(*this);
}

void AsyncMutex::give_up(const std::shared_ptr<Waiter>& waiter) noexcept {
  {
    std::scoped_lock hold(guard_);
    auto position = std::find(waiters_.begin(), waiters_.end(), waiter);
    if (position != waiters_.end()) {
      waiters_.erase(position);
      return;
    }
  }
  // Already taken off the queue: the mutex was handed to this waiter, which passes it on.
  release();
}

std::optional<AsyncMutex::Lock> AsyncMutex::try_lock() {
  std::scoped_lock hold(guard_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Lock(*this);
}

void AsyncMutex::release() noexcept {
  std::shared_ptr<Waiter> next;
  {
    std::scoped_lock hold(guard_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next->handover.try_send(boost::system::error_code{});
}

}  // namespace velmora::runtime
