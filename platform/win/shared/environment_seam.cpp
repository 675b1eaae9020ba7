// The part of Environment that both sides share: the copies with variables or the executable
// path overridden, and reading through those overrides.
#include "process_environment.hpp"
#include "velmora/win/environment.hpp"

namespace velmora::win {

Environment Environment::process() { return Environment(); }

Environment Environment::with_variable(std::string name, std::optional<std::string> value) const {
  Environment copy = *this;
  copy.overrides_.insert_or_assign(std::move(name), std::move(value));
  return copy;
}

Environment Environment::with_executable_path(std::optional<std::string> path) const {
  Environment copy = *this;
  copy.executable_override_ = std::move(path);
  return copy;
}

std::optional<std::string> Environment::raw_variable(std::string_view name) const {
  if (auto found = overrides_.find(name); found != overrides_.end()) return found->second;
  return process_variable(name);
}

Result<std::string> Environment::executable_path() const {
  if (executable_override_) {
    if (!*executable_override_) return std::unexpected(Error{error_code::file_not_found});
    return **executable_override_;
  }
  return own_executable_path();
}

}  // namespace velmora::win
