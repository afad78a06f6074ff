// Environment and text helpers shared by the test stand-ins.
#pragma once

#include <windows.h>

#include <string>

namespace standin {

// The first call returns the needed length counting the terminator; the second returns the length
// without it, so the resize drops the terminator. An unset variable gives an empty string.
inline std::wstring env(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  v.resize(GetEnvironmentVariableW(name, v.data(), n));
  return v;
}

// Passing an explicit length means no terminator is converted, and an empty input gives an empty
// result.
inline std::string utf8(const std::wstring& w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

}  // namespace standin
