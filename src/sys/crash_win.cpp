#include <io.h>
#include <windows.h>

#include <csignal>
#include <cstdlib>
#include <exception>

#include "sys/crash.h"

namespace corvane::sys {
namespace {

// Set before any handler can run; the handlers format by hand and write with WriteFile,
// since the heap and the C runtime may be what broke.
HANDLE logHandle = INVALID_HANDLE_VALUE;

struct Line {
  char buf[256];
  size_t n = 0;
  void add(const char* s) {
    while (*s && n < sizeof buf) buf[n++] = *s++;
  }
  void addHex(unsigned long long v) {
    add("0x");
    char tmp[20];
    int k = 0;
    do {
      tmp[k++] = "0123456789ABCDEF"[v % 16];
      v /= 16;
    } while (v);
    while (k > 0 && n < sizeof buf) buf[n++] = tmp[--k];
  }
};

void putBoth(const char* s, size_t n) {
  DWORD w;
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err && err != INVALID_HANDLE_VALUE) WriteFile(err, s, static_cast<DWORD>(n), &w, nullptr);
  if (logHandle != INVALID_HANDLE_VALUE) WriteFile(logHandle, s, static_cast<DWORD>(n), &w, nullptr);
}

LONG WINAPI onException(EXCEPTION_POINTERS* p) {
  Line l;
  l.add("Corvane: unhandled exception ");
  l.addHex(p->ExceptionRecord->ExceptionCode);
  l.add(" at ");
  l.addHex(reinterpret_cast<uintptr_t>(p->ExceptionRecord->ExceptionAddress));
  l.add(" (image base ");
  l.addHex(reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr)));
  l.add(")");
  if (p->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && p->ExceptionRecord->NumberParameters >= 2) {
    l.add(", ");
    l.add(p->ExceptionRecord->ExceptionInformation[0] ? "writing " : "reading ");
    l.addHex(p->ExceptionRecord->ExceptionInformation[1]);
  }
  l.add("\r\n");
  putBoth(l.buf, l.n);
  // Ends the process with the exception code as its exit code.
  return EXCEPTION_EXECUTE_HANDLER;
}

void onAbort(int) {
  static const char kText[] = "Corvane: abort\r\n";
  putBoth(kText, sizeof kText - 1);
}

void onTerminate() {
  std::string report = TerminateReport();
  putBoth(report.data(), report.size());
  std::abort();
}

}  // namespace

void InstallCrashReport(std::FILE* log) {
  if (log) logHandle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(log)));
  SetUnhandledExceptionFilter(onException);
  std::signal(SIGABRT, onAbort);
  std::set_terminate(onTerminate);
}

// The filter runs on the faulting thread; there is no other stack to give it.
ThreadCrashStack::ThreadCrashStack() = default;
ThreadCrashStack::~ThreadCrashStack() = default;

}  // namespace corvane::sys
