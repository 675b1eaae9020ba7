// Runs a function when the scope ends, however it ends; in a task that includes the task being
// destroyed without resuming (a runtime shutting down).
#pragma once

#include <utility>

namespace velmora::runtime {

template <typename Function>
class ScopeExit {
 public:
  explicit ScopeExit(Function function) : function_(std::move(function)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { function_(); }

 private:
  Function function_;
};

}  // namespace velmora::runtime
