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
  // frames[0] is this hook; the thrower starts at frames[1].
  if (n > 1) velmor::http::detail::recordThrow(object, frames + 1, n - 1);
  realThrow()(object, type, destroy);
  __builtin_unreachable();
}
