// The report of a fatal fault (a crash, an abort, an uncaught exception): a short text
// written to standard error and to the log file, after which the process dies as it would
// have anyway. Installed once by the entry point on its main thread.
//
// A stack overflow leaves no stack to report it on. On POSIX, InstallCrashReport gives the
// main thread an alternate signal stack for the report, and every other thread the program
// starts holds a ThreadCrashStack for its whole run, made first thing. On Windows the filter
// runs on what the system keeps back of the faulting thread's stack, on any thread; an
// overflow is reported only if that suffices.
#pragma once

#include <cstdio>
#include <string>

namespace corvane::sys {

// `log` may be null (standard error only). The stream must stay open for the process's life.
void InstallCrashReport(std::FILE* log);

// The calling thread's alternate signal stack, released when the object goes; nothing on
// Windows.
class ThreadCrashStack {
 public:
  ThreadCrashStack();
  ~ThreadCrashStack();
  ThreadCrashStack(const ThreadCrashStack&) = delete;
  ThreadCrashStack& operator=(const ThreadCrashStack&) = delete;

 private:
  void* stack_ = nullptr;  // ours to release, if the thread had none before
};

// The line for std::terminate: what the uncaught exception said, if anything.
std::string TerminateReport();

}  // namespace corvane::sys
