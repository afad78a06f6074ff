#include <errno.h>
#include <execinfo.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>

#include "sys/crash.h"

namespace corvane::sys {
namespace {

// Everything the handler touches is set up before it can run; it only calls
// async-signal-safe functions (write, raise, signal) plus a backtrace primed in advance.
volatile int logFd = -1;
constexpr size_t kAltStackSize = 64 * 1024;
alignas(16) char altStack[kAltStackSize];

struct Line {
  char buf[256];
  size_t n = 0;
  void add(const char* s) {
    while (*s && n < sizeof buf) buf[n++] = *s++;
  }
  void addNum(unsigned long long v, int base) {
    char tmp[24];
    int k = 0;
    do {
      tmp[k++] = "0123456789abcdef"[v % base];
      v /= base;
    } while (v);
    while (k > 0 && n < sizeof buf) buf[n++] = tmp[--k];
  }
};

void put(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

void putBoth(const char* s, size_t n) {
  put(STDERR_FILENO, s, n);
  if (logFd >= 0) put(logFd, s, n);
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    case SIGSYS: return "SIGSYS";
  }
  return "?";
}

constexpr int kFatal[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

void onSignal(int sig, siginfo_t* info, void*) {
  int saved = errno;
  Line l;
  l.add("Corvane: fatal signal ");
  l.addNum(static_cast<unsigned>(sig), 10);
  l.add(" (");
  l.add(signalName(sig));
  l.add("), fault address 0x");
  l.addNum(reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr), 16);
  l.add(", pid ");
  l.addNum(static_cast<unsigned>(::getpid()), 10);
  l.add("\n");
  putBoth(l.buf, l.n);
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  if (logFd >= 0) ::backtrace_symbols_fd(frames, n, logFd);
  errno = saved;
  // SA_RESETHAND restored the default action; SA_NODEFER lets it take effect now.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void onTerminate() {
  std::string report = TerminateReport();
  putBoth(report.data(), report.size());
  std::abort();
}

}  // namespace

void InstallCrashReport(std::FILE* log) {
  logFd = log ? ::fileno(log) : -1;
  // The first backtrace() loads libgcc, which must not happen inside the handler.
  void* prime[2];
  ::backtrace(prime, 2);
  stack_t ss{};
  ss.ss_sp = altStack;
  ss.ss_size = kAltStackSize;
  ::sigaltstack(&ss, nullptr);  // a stack overflow still gets its report
  struct sigaction sa {};
  sa.sa_sigaction = onSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatal) ::sigaction(sig, &sa, nullptr);
  std::set_terminate(onTerminate);
}

ThreadCrashStack::ThreadCrashStack() {
  stack_t old{};
  if (::sigaltstack(nullptr, &old) == 0 && !(old.ss_flags & SS_DISABLE)) return;  // the thread has one
  void* p = std::malloc(kAltStackSize);
  if (!p) return;
  stack_t ss{};
  ss.ss_sp = p;
  ss.ss_size = kAltStackSize;
  if (::sigaltstack(&ss, nullptr) != 0) {
    std::free(p);
    return;
  }
  stack_ = p;
}

ThreadCrashStack::~ThreadCrashStack() {
  if (!stack_) return;
  stack_t ss{};
  ss.ss_flags = SS_DISABLE;
  ::sigaltstack(&ss, nullptr);
  std::free(stack_);
}

}  // namespace corvane::sys
