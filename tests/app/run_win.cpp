#include <windows.h>

#include <map>

#include "base/encoding.h"
#include "run.h"
#include "sys/test_files.h"
#include "sys/elevation.h"
#include "sys/paths.h"

namespace corvane::testing {
namespace {

HANDLE inheritable(const std::filesystem::path& p, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(p.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, disposition, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

// Environment names are case-insensitive on Windows.
struct NoCase {
  bool operator()(const std::wstring& a, const std::wstring& b) const { return _wcsicmp(a.c_str(), b.c_str()) < 0; }
};

HWND programWindow(DWORD pid) {
  struct Find {
    DWORD pid;
    HWND found = nullptr;
  } find{pid};
  EnumWindows(
      [](HWND w, LPARAM lp) -> BOOL {
        auto* f = reinterpret_cast<Find*>(lp);
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        wchar_t cls[32] = {};
        GetClassNameW(w, cls, 32);
        if (owner != f->pid || wcscmp(cls, L"CorvaneClientV2") != 0) return TRUE;
        f->found = w;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&find));
  return find.found;
}

}  // namespace

EnvChanges ConfigEnv(const std::filesystem::path& root) { return {{"APPDATA", sys::PathText(root)}}; }
EnvChanges NoConfigEnv() { return {{"APPDATA", std::nullopt}}; }

std::filesystem::path ProgramPath() { return sys::ExecutablePath()->parent_path() / CORVANE_PROGRAM_REL; }

Ran RunProgram(const std::vector<std::string>& args, const EnvChanges& env, const std::filesystem::path& cwd,
               const std::filesystem::path& scratch) {
  std::filesystem::path prog = ProgramPath();
  std::vector<std::string> all{sys::PathText(prog)};
  all.insert(all.end(), args.begin(), args.end());
  std::wstring cmd = Widen(sys::JoinArgs(all));

  std::map<std::wstring, std::wstring, NoCase> vars;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* e = block; *e; e += wcslen(e) + 1) {
    std::wstring s = e;
    size_t eq = s.find(L'=', 1);  // "=C:=C:\..." entries start with '='
    if (eq != std::wstring::npos) vars[s.substr(0, eq)] = s.substr(eq + 1);
  }
  FreeEnvironmentStringsW(block);
  for (const auto& [k, v] : env) {
    if (v) vars[Widen(k)] = Widen(*v);
    else vars.erase(Widen(k));
  }
  std::wstring envBlock;
  for (const auto& [k, v] : vars) envBlock += k + L"=" + v + L'\0';
  envBlock += L'\0';

  auto outPath = scratch / "stdout", errPath = scratch / "stderr";
  HANDLE in = inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
  HANDLE out = inheritable(outPath, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = inheritable(errPath, GENERIC_WRITE, CREATE_ALWAYS);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  Ran r;
  BOOL ok = CreateProcessW(prog.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                           envBlock.data(), cwd.c_str(), &si, &pi);
  CloseHandle(in);
  CloseHandle(out);
  CloseHandle(err);
  if (!ok) return r;
  // A main window that opens is closed at once, as its close box would.
  for (int waited = 0; waited < 120000; waited += 50) {
    if (WaitForSingleObject(pi.hProcess, 50) != WAIT_TIMEOUT) break;
    if (r.window) continue;
    if (HWND w = programWindow(pi.dwProcessId)) {
      r.window = true;
      PostMessageW(w, WM_CLOSE, 0, 0);
    }
  }
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  r.code = static_cast<int>(code);
  r.out = ReadAll(outPath);
  r.err = ReadAll(errPath);
  return r;
}

}  // namespace corvane::testing
