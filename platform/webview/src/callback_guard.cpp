/*
 * Writes one line to stderr with the callback's name and the type of the exception that ended it.
 * It throws the current exception again to learn the type, so it must be called from inside a
 * catch block; elsewhere the bare `throw` would end the process.
 */
#include "callback_guard.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

namespace velmora::webview::detail {

void report_callback_exception(std::string_view callback) noexcept {
  const std::type_info* type = nullptr;
  try {
    throw;
  } catch (const std::exception& exception) {
    // Through the reference, typeid gives the thrown type, such as std::runtime_error, not the
    // base class.
    type = &typeid(exception);
  } catch (...) {
  }
  int status = -1;
  std::unique_ptr<char, decltype(&std::free)> readable(
      type != nullptr ? abi::__cxa_demangle(type->name(), nullptr, nullptr, &status) : nullptr, &std::free);
  const char* name = status == 0 && readable ? readable.get() : type != nullptr ? type->name() : "an unknown type";
  // stdio rather than iostream: nothing here may throw.
  std::fprintf(stderr, "velmora: the %.*s callback ended with an exception of type %s\n",
               static_cast<int>(callback.size()), callback.data(), name);
}

}  // namespace velmora::webview::detail
