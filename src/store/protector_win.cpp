#include <windows.h>
#include <dpapi.h>

#include "store/protector.h"
#include "store/store.h"
#include "sys/file.h"

namespace corvane::store {
namespace {

constexpr DWORD kUIForbidden = 1;  // CRYPTPROTECT_UI_FORBIDDEN, and nothing else

Bytes take(DATA_BLOB& out) {
  Bytes b(out.pbData, out.pbData + out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return b;
}

}  // namespace

Result<Bytes> Protect(ByteView plain) {
  if (plain.empty()) return Fail("empty DPAPI input");
  DATA_BLOB in{static_cast<DWORD>(plain.size()), const_cast<BYTE*>(plain.data())}, out{};
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, kUIForbidden, &out))
    return Fail(sys::SystemError(GetLastError()));
  return take(out);
}

Result<Bytes> Unprotect(ByteView sealed) {
  if (sealed.empty()) return Fail("empty DPAPI input");
  DATA_BLOB in{static_cast<DWORD>(sealed.size()), const_cast<BYTE*>(sealed.data())}, out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, kUIForbidden, &out))
    return Fail(sys::SystemError(GetLastError()));
  return take(out);
}

std::string_view ProfileFileName() { return "profile.dpapi"; }

}  // namespace corvane::store
