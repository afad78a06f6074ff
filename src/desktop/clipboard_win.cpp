/*
 * Puts UTF-8 text on the Windows clipboard as UTF-16 text, under the given owner window.
 */
#include <cstring>

#include "base/encoding.h"
#include "desktop/ui.h"

namespace corvane::desktop {

Status clipboard(HWND owner, const std::string& text) {
  if (!OpenClipboard(owner)) return Fail("Буфер обмена занят");
  struct closer {
    ~closer() { CloseClipboard(); }
  } close;
  EmptyClipboard();
  std::u16string wide = UTF8ToUTF16(text);
  // Room for the terminator as well: 5 characters take (5 + 1) * 2 = 12 bytes.
  size_t bytes = (wide.size() + 1) * sizeof(char16_t);
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (!memory) return Fail("Недостаточно памяти");
  void* p = GlobalLock(memory);
  if (!p) {
    GlobalFree(memory);
    return Fail("Буфер обмена недоступен");
  }
  std::memcpy(p, wide.c_str(), bytes);
  GlobalUnlock(memory);
  // Once SetClipboardData succeeds the system owns the memory; it is freed here only when the
  // handoff is refused.
  if (!SetClipboardData(CF_UNICODETEXT, memory)) {
    GlobalFree(memory);
    return Fail("Не удалось скопировать");
  }
  return Ok();
}

}  // namespace corvane::desktop
