#include <windows.h>

#include <vector>

#include "base/encoding.h"
#include "sys/elevation.h"
#include "sys/file.h"
#include "sys/paths.h"
#include "sys/process.h"

namespace corvane::sys {
namespace {

struct Handle {
  HANDLE h = nullptr;
  ~Handle() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

std::wstring commandLine(const std::filesystem::path& program, std::span<const std::string> args) {
  std::vector<std::string> all{PathText(program)};
  all.insert(all.end(), args.begin(), args.end());
  return Widen(JoinArgs(all));
}

}  // namespace

Result<std::filesystem::path> FindOnPath(std::wstring_view program) {
  std::wstring name(program);
  DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(n, L'\0');
  if (n == 0 || GetEnvironmentVariableW(L"PATH", path.data(), n) == 0)
    return Fail("Не найдена программа " + Narrow(name));
  std::vector<wchar_t> found(MAX_PATH);
  for (;;) {
    DWORD got =
        SearchPathW(path.c_str(), name.c_str(), nullptr, static_cast<DWORD>(found.size()), found.data(), nullptr);
    if (got == 0) return Fail("Не найдена программа " + Narrow(name));
    if (got < found.size()) return std::filesystem::path(std::wstring(found.data(), got));
    found.resize(got);
  }
}

Result<std::string> RunCaptured(const Context& ctx, const std::filesystem::path& program,
                                std::span<const std::string> args) {
  std::wstring cmd = commandLine(program, args);
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle readEnd, writeEnd;
  if (!CreatePipe(&readEnd.h, &writeEnd.h, &inherit, 0)) return std::unexpected(SystemError(GetLastError()));
  SetHandleInformation(readEnd.h, HANDLE_FLAG_INHERIT, 0);
  Handle nul{
      CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr)};

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = nul.h == INVALID_HANDLE_VALUE ? nullptr : nul.h;
  si.hStdOutput = writeEnd.h;
  si.hStdError = writeEnd.h;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                      &pi))
    return std::unexpected(SystemError(GetLastError()));
  Handle process{pi.hProcess}, thread{pi.hThread};
  // Only the child holds the write end now, so the reads below end when it does.
  CloseHandle(writeEnd.h);
  writeEnd.h = nullptr;

  Handle self{OpenThread(THREAD_TERMINATE, FALSE, GetCurrentThreadId())};
  std::string out;
  {
    CancelGuard kill(ctx, [&] {
      TerminateProcess(process.h, 1);
      // Whatever the child started may still hold the pipe.
      if (self.h) CancelSynchronousIo(self.h);
    });
    char buf[4096];
    DWORD n = 0;
    while (!ctx.Done() && ReadFile(readEnd.h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  }
  if (ctx.Done()) {
    TerminateProcess(process.h, 1);
    return Fail("Операция прервана");
  }
  WaitForSingleObject(process.h, 5000);
  return out;
}

Status StartProgram(const std::filesystem::path& program, std::span<const std::string> args) {
  std::wstring cmd = commandLine(program, args);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return std::unexpected(SystemError(GetLastError()));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return Ok();
}

}  // namespace corvane::sys
