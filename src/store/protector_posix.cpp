#include "store/protector.h"
#include "store/store.h"

namespace corvane::store {

Result<Bytes> Protect(ByteView plain) { return Bytes(plain.begin(), plain.end()); }
Result<Bytes> Unprotect(ByteView sealed) { return Bytes(sealed.begin(), sealed.end()); }

std::string_view ProfileFileName() { return "profile.json"; }

}  // namespace corvane::store
