#include "http/panic.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#if VELMOR_HAVE_LIBBACKTRACE
#include <backtrace.h>
#endif

namespace velmor::http {

namespace {

constexpr int kMaxFrames = 48;

struct ThrowRecord {
  void* object = nullptr;
  int count = 0;
  void* frames[kMaxFrames];
};

// The last few throws of the whole process. A handler's exception is caught within the same
// resumption of its coroutine, long before this many other throws could push it out.
struct ThrowLog {
  std::mutex mu;
  std::array<ThrowRecord, 32> records;
  std::size_t next = 0;
};

ThrowLog& throwLog() {
  static ThrowLog* log = new ThrowLog;  // never destroyed: throws may happen during exit
  return *log;
}

void* currentExceptionObject() {
  std::exception_ptr p = std::current_exception();
  if (!p) return nullptr;
  // libstdc++'s exception_ptr holds exactly the pointer that was handed to __cxa_throw.
  static_assert(sizeof(p) == sizeof(void*));
  void* object = nullptr;
  std::memcpy(&object, static_cast<void*>(&p), sizeof object);
  return object;
}

struct Frame {
  std::string function;
  std::string file;
  int line = 0;
};

// "ns::f(int, char) const [clone .actor]" -> "ns::f": the name without its argument list.
std::string withoutArguments(std::string name) {
  auto clone = name.find(" [clone ");
  if (clone != std::string::npos) name.erase(clone);
  auto close = name.rfind(')');
  if (close == std::string::npos) return name;
  int depth = 0;
  for (std::size_t i = close + 1; i-- > 0;) {
    if (name[i] == ')') ++depth;
    if (name[i] == '(' && --depth == 0) {
      name.erase(i);
      break;
    }
  }
  return name;
}

// A mangled name demangled without its argument list. Any other name stays as it is, since a
// name as written in the source ("operator()", "f<g()>") has no argument list to remove; only a
// plain symbol loses what the compiler appended to it ("main.cold"): C names hold no dot.
std::string readableName(std::string name, bool symbol) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
  if (status == 0 && out) return withoutArguments(out.get());
  if (symbol) name = name.substr(0, name.find('.'));
  return name;
}

#if VELMOR_HAVE_LIBBACKTRACE
backtrace_state* symbolizer() {
  static backtrace_state* state =
      backtrace_create_state(nullptr, 1, [](void*, const char*, int) {}, nullptr);
  return state;
}

// The mangled name of the function that holds pc, from the symbol table; nullptr when unknown.
const char* symbolName(uintptr_t pc) {
  const char* symbol = nullptr;
  backtrace_syminfo(
      symbolizer(), pc,
      [](void* data, uintptr_t, const char* name, uintptr_t, uintptr_t) {
        *static_cast<const char**>(data) = name;
      },
      [](void*, const char*, int) {}, &symbol);
  return symbol;
}

std::vector<Frame> symbolize(void* const* pcs, int count) {
  std::vector<Frame> frames;
  for (int i = 0; i < count; ++i) {
    // Return addresses point after the call; step back into it to name the right line.
    auto pc = reinterpret_cast<uintptr_t>(pcs[i]) - 1;
    std::size_t before = frames.size();
    backtrace_pcinfo(
        symbolizer(), pc,
        [](void* data, uintptr_t, const char* file, int line, const char* fn) -> int {
          auto* out = static_cast<std::vector<Frame>*>(data);
          if (fn != nullptr) out->push_back({fn, file ? file : "?", line});
          return 0;
        },
        [](void*, const char*, int) {}, &frames);
    for (std::size_t f = before; f < frames.size(); ++f) {
      frames[f].function = readableName(std::move(frames[f].function), false);
    }
    const char* symbol = symbolName(pc);
    if (frames.size() == before) {
      if (symbol == nullptr) continue;
      frames.push_back({readableName(symbol, true), "?", 0});
    } else if (symbol != nullptr) {
      // The last entry is the function the code lives in (the others were inlined into it). Debug
      // information may name it only as written, unqualified ("throwBeforeWriting" for a
      // coroutine's body); its symbol carries the full name.
      frames.back().function = readableName(symbol, true);
    }
  }
  return frames;
}
#else
std::vector<Frame> symbolize(void* const*, int) { return {}; }
#endif

// Outer frames that only start threads and run the event loop say nothing about the failure.
bool isThreadStart(const std::string& fn) {
  return fn == "start_thread" || fn == "clone" || fn == "clone3" || fn == "__libc_start_call_main";
}

}  // namespace

namespace detail {
void recordThrow(void* exceptionObject, void* const* frames, int count) {
  ThrowLog& log = throwLog();
  std::lock_guard lock(log.mu);
  ThrowRecord& r = log.records[log.next++ % log.records.size()];
  r.object = exceptionObject;
  r.count = count < kMaxFrames ? count : kMaxFrames;
  std::memcpy(r.frames, frames, sizeof(void*) * static_cast<std::size_t>(r.count));
}
}  // namespace detail

std::string panicReport(std::string_view failureText, bool colour) {
  ThrowRecord stack;
  bool found = false;
  if (void* object = currentExceptionObject(); object != nullptr && detail::throwHookLinked()) {
    ThrowLog& log = throwLog();
    std::lock_guard lock(log.mu);
    for (std::size_t i = 0; i < log.records.size() && !found; ++i) {
      const ThrowRecord& r = log.records[(log.next - 1 - i) % log.records.size()];
      if (r.object == object && r.count > 0) {
        stack = r;
        found = true;
      }
    }
  }
  if (!found) {
    // Thrown where the hook could not see it: the stack of the catch is the best there is.
    void* pcs[kMaxFrames];
    int n = backtrace(pcs, kMaxFrames);
    stack.count = n > 1 ? n - 1 : 0;
    std::memcpy(stack.frames, pcs + 1, sizeof(void*) * static_cast<std::size_t>(stack.count));
  }

  std::string out;
  out.append("\n panic: ").append(failureText).append("\n \n");
  std::vector<Frame> frames = symbolize(stack.frames, stack.count);
  if (frames.empty()) {
    // No symbols to split into frames: the raw listing.
    char** raw = backtrace_symbols(stack.frames, stack.count);
    for (int i = 0; raw != nullptr && i < stack.count; ++i) out.append("    ").append(raw[i]).append("\n");
    std::free(raw);
    return out;
  }
  const char* red = colour ? "\x1b[31m" : "";
  const char* reset = colour ? "\x1b[0m" : "";
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    if (isThreadStart(f.function)) break;
    std::string where = f.file + ":" + std::to_string(f.line);
    if (i == 0) {
      out.append(red).append(" -> ").append(f.function).append(reset).append("\n");
      out.append(red).append(" ->   ").append(where).append(reset).append("\n\n");
    } else {
      out.append("    ").append(f.function).append("\n");
      out.append("      ").append(where).append("\n");
    }
  }
  return out;
}

}  // namespace velmor::http
