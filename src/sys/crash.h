// The report of a fatal fault (a crash, an abort, an uncaught exception): a short text
// written to standard error and to the log file, after which the process dies as it would
// have anyway. Installed once by the entry point on its main thread.
#pragma once

#include <cstdio>
#include <string>

namespace corvane::sys {

// `log` may be null (standard error only). The stream must stay open for the process's life.
void InstallCrashReport(std::FILE* log);

// The line for std::terminate: what the uncaught exception said, if anything.
std::string TerminateReport();

}  // namespace corvane::sys
