// The layer between the profile's JSON text and its file. Windows: DPAPI for the current
// user. Linux: none (the file's 0600 mode in a 0700 folder is the protection), so both
// calls return their input and never fail. Safe from any thread.
#pragma once

#include <string_view>

#include "base/encoding.h"
#include "base/error.h"

namespace corvane::store {

Result<Bytes> Protect(ByteView plain);
Result<Bytes> Unprotect(ByteView sealed);

}  // namespace corvane::store
