/*
 * Runs tasks on a pool of workers and hands work that blocks to a second pool. Each task started
 * here gets a strand of its own, so its steps never overlap even though several threads serve the
 * pool. A spawned task's exception is reported on standard error, while run_to_completion passes
 * it to the caller. A service stored in the worker pool's context leads a running task to the
 * blocking pool.
 */
#include "velmora/runtime/runtime.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <typeinfo>

#include <cxxabi.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace velmora::runtime {
namespace {

constexpr std::size_t minimum_worker_threads = 2;

// Lets a task find the blocking pool of the runtime whose workers run it.
class BlockingPoolLink : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  // use_service needs a constructor taking only the owner in order to compile; the link that
  // carries an executor comes from the other one.
  explicit BlockingPoolLink(boost::asio::execution_context& owner) : service(owner) {}
  BlockingPoolLink(boost::asio::execution_context& owner, Executor blocking)
      : service(owner), blocking_(std::move(blocking)) {}

  [[nodiscard]] const Executor& blocking() const { return blocking_; }

 private:
  void shutdown() override {}
  Executor blocking_;
};

std::string type_name_of(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns memory from malloc, so it is released with free; if it fails, the
  // mangled name is used.
  std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                       &std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(type.name());
}

void report_task_exception(const std::exception_ptr& error) {
  std::string type = "an unknown type";
  try {
    // Rethrowing is how the exception's type is learned. Something not derived from std::exception
    // keeps the text "an unknown type".
    std::rethrow_exception(error);
  } catch (const std::exception& exception) {
    type = type_name_of(typeid(exception));
  } catch (...) {
  }
  std::cerr << "velmora: a task ended with an exception of type " << type << '\n';
}

Task<void> run_work(std::move_only_function<void()> work) {
  work();
  co_return;
}

}  // namespace

struct Runtime::Pools {
  // Zero worker threads means choose by hardware: 8 hardware threads give 8 workers, and an
  // unknown count, reported as 0, gives 2. An explicit 1 is kept. The blocking pool has at least
  // one thread, or its work would never run.
  explicit Pools(const RuntimeOptions& options)
      : workers(options.worker_threads != 0
                    ? options.worker_threads
                    : std::max<std::size_t>(minimum_worker_threads, std::thread::hardware_concurrency())),
        blocking(std::max<std::size_t>(1, options.blocking_threads)) {
    boost::asio::make_service<BlockingPoolLink>(workers, Executor(blocking.get_executor()));
  }

  // Declared first so that it is destroyed last: pending blocking work holds tasks of the workers.
  boost::asio::thread_pool workers;
  boost::asio::thread_pool blocking;
};

Runtime::Runtime(RuntimeOptions options) : pools_(std::make_unique<Pools>(options)) {}

// Both pools are told to stop before either is joined, so the joins wait only for functions
// already running and not for queued work.
Runtime::~Runtime() {
  pools_->workers.stop();
  pools_->blocking.stop();
  pools_->workers.join();
  pools_->blocking.join();
}

Executor Runtime::executor() const { return pools_->workers.get_executor(); }

void Runtime::spawn(Task<void> task) const { runtime::spawn(executor(), std::move(task)); }

// Blocks the calling thread until the task ends; get() rethrows what the task threw.
void Runtime::run_to_completion(Task<void> task) const {
  auto finished = boost::asio::co_spawn(boost::asio::make_strand(executor()), std::move(task), boost::asio::use_future);
  finished.get();
}

void spawn(const Executor& executor, Task<void> task) {
  // Inside a task the executor is that task's strand; the new task gets a strand of its own on the
  // same pool rather than one nested in the spawner's, so the two run side by side.
  const auto* spawner_strand = executor.target<boost::asio::strand<Executor>>();
  const Executor pool = spawner_strand ? spawner_strand->get_inner_executor() : executor;
  boost::asio::co_spawn(boost::asio::make_strand(pool), std::move(task), [](const std::exception_ptr& error) {
    if (error) report_task_exception(error);
  });
}

namespace detail {

Task<void> run_on_blocking_pool(std::move_only_function<void()> work) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  // Checked first because use_service would otherwise create a link with an empty executor.
  if (!boost::asio::has_service<BlockingPoolLink>(context)) {
    throw std::logic_error("blocking work was asked for by a task that does not run on a Runtime");
  }
  const auto& blocking = boost::asio::use_service<BlockingPoolLink>(context).blocking();
  // The calling task is suspended, not its worker thread, and an exception from the work is
  // rethrown here.
  co_await boost::asio::co_spawn(blocking, run_work(std::move(work)), boost::asio::use_awaitable);
}

}  // namespace detail

}  // namespace velmora::runtime
