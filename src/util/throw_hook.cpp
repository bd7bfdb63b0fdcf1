// Every C++ throw in the process passes through here first, so that the recovery middleware can
// report the stack of the place that threw, not of the place that caught.
#include "http/panic.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <typeinfo>

namespace {
using ThrowFn = void (*)(void*, std::type_info*, void (*)(void*));

ThrowFn realThrow() {
  static ThrowFn fn = reinterpret_cast<ThrowFn>(dlsym(RTLD_NEXT, "__cxa_throw"));
  return fn;
}
}  // namespace

extern "C" [[noreturn]] __attribute__((noinline)) void __cxa_throw(void* object,
                                                                  std::type_info* type,
                                                                  void (*destroy)(void*)) {
  void* frames[48];
  int n = backtrace(frames, 48);
  // The thrower's frame is the one that returns to where it called us. Frames before it are this
  // hook's, and a sanitizer's own backtrace adds one more.
  void* thrower = __builtin_return_address(0);
  int first = 1;
  for (int i = 0; i < n; ++i) {
    if (frames[i] == thrower) {
      first = i;
      break;
    }
  }
  if (n > first) velmor::http::detail::recordThrow(object, frames + first, n - first);
  realThrow()(object, type, destroy);
  __builtin_unreachable();
}

namespace velmor::http::detail {
bool throwHookLinked() { return true; }
}  // namespace velmor::http::detail
