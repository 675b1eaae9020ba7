// COM for the calling thread while the shell runs a verb (ShellExecute may hand the work to shell
// extensions): a single-threaded apartment when the thread has none yet, left again when dropped.
#pragma once

#include <objbase.h>

namespace velmora::win {

class ComApartment {
 public:
  ComApartment() : entered_(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment() {
    if (entered_) ::CoUninitialize();
  }

 private:
  bool entered_;
};

}  // namespace velmora::win
