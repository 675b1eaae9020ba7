// GTK, WebKit and GLib call the framework back from C code, which an exception must never unwind
// into. Every callback the framework registers runs its body through `guarded`: an exception ends
// the body there, is reported on the error stream by its type only (its text could carry data
// that must not be logged), and the callback goes on with its fallback.
#pragma once

#include <string_view>

namespace velmora::webview::detail {

// Reports the exception being handled, naming the callback it ended.
void report_callback_exception(std::string_view callback) noexcept;

// Runs `body`; false when it ended with an exception.
template <class Body>
bool guarded(std::string_view callback, Body&& body) noexcept {
  try {
    body();
    return true;
  } catch (...) {
    report_callback_exception(callback);
    return false;
  }
}

// Runs `body` and returns its result, or `fallback` when it ended with an exception.
template <class Result, class Body>
Result guarded(std::string_view callback, Result fallback, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    report_callback_exception(callback);
    return fallback;
  }
}

}  // namespace velmora::webview::detail
