/*
 * Starts powershell.exe with stdin on NUL and stdout and stderr on one pipe. A separate thread
 * drains the pipe so the child never blocks on a full buffer. The caller waits up to the limit for
 * the process and kills it if the limit passes. It then waits a bounded time for the reader and
 * uses the collected text only if the reader finished. The output buffer is shared through
 * shared_ptr, so a reader that is still stuck keeps it alive after the call returns.
 */
#include <windows.h>

#include <memory>

#include "adapter/plan.h"
#include "adapter/powershell.h"
#include "base/encoding.h"
#include "sys/elevation.h"
#include "sys/process.h"

namespace corvane::adapter {
namespace {

// Shared with the reader thread, which may outlive the call when a grandchild keeps the
// pipe open.
struct output {
  // Closed by the destructor when the last owner, the call or the reader, lets go.
  HANDLE pipe = nullptr;
  std::string text;
  ~output() { CloseHandle(pipe); }
};

DWORD WINAPI readAll(void* arg) {
  // The thread owns the heap-allocated shared_ptr copy and frees it on exit, which drops its share
  // of the output.
  std::unique_ptr<std::shared_ptr<output>> own(static_cast<std::shared_ptr<output>*>(arg));
  output& out = **own;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(out.pipe, buf, sizeof buf, &n, nullptr) && n > 0) out.text.append(buf, n);
  return 0;
}

}  // namespace

Status powerShell(const std::string& script, std::chrono::milliseconds limit) {
  auto failed = [](const std::string& out) { return Fail(std::string(kSetupText) + out); };
  auto exe = sys::FindOnPath(L"powershell.exe");
  if (!exe) return failed("");
  const std::string args[] = {Narrow(exe->wstring()), "-NoProfile", "-NonInteractive", "-Command", script};
  std::wstring cmd = Widen(sys::JoinArgs(args));

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return failed("");
  // Only the write end goes to the child. Otherwise the child would hold the read end too.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  auto out = std::make_shared<output>();
  out->pipe = readEnd;
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = nul == INVALID_HANDLE_VALUE ? nullptr : nul;
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  PROCESS_INFORMATION pi{};
  BOOL started = CreateProcessW(exe->c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                                &si, &pi);
  // Our copy of the write end must be closed, or ReadFile would never see the end of the output
  // after the child exits.
  CloseHandle(writeEnd);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!started) return failed("");
  CloseHandle(pi.hThread);

  auto* arg = new std::shared_ptr<output>(out);
  HANDLE reader = CreateThread(nullptr, 0, readAll, arg, 0, nullptr);
  // Without a reader thread, no output is collected and the result rests on the exit code alone.
  if (!reader) delete arg;
  bool killed = false;
  if (WaitForSingleObject(pi.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, 5000);
    killed = true;
  }
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);

  std::string text;
  if (reader) {
    // The output ends when the last holder of the pipe goes; a process that PowerShell left
    // running must not keep us waiting.
    if (WaitForSingleObject(reader, 2000) != WAIT_OBJECT_0) {
      // Unblocks the reader's pending ReadFile when a leftover process still holds the write end.
      CancelSynchronousIo(reader);
      WaitForSingleObject(reader, 1000);
    }
    // The text is copied only after the reader has finished, so it is never read while the thread
    // still appends to it.
    if (WaitForSingleObject(reader, 0) == WAIT_OBJECT_0) text = out->text;
    CloseHandle(reader);
  }
  // A killed process fails even if its exit code reads 0.
  if (!killed && code == 0) return Ok();
  return failed(text);
}

}  // namespace corvane::adapter
