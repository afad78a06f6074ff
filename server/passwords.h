// Network passwords are kept only as scrypt hashes (libgcrypt), in the text form
// "scrypt$N$p$salt$hash" (salt and hash unpadded standard Base64, r fixed at 8).
// Deliberately slow: callers must not hold locks while hashing. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"

namespace corvane::server {

// Raw scrypt, r = 8. Exposed for the known-answer test.
Result<Bytes> Scrypt(std::string_view password, ByteView salt, unsigned long n, unsigned long p, size_t length);

Result<std::string> HashPassword(std::string_view password);
// False for a wrong password and for a stored text that is not a hash of ours.
bool CheckPassword(std::string_view password, std::string_view stored);

// Equality that looks at every byte of equally long inputs.
bool ConstantTimeEqual(ByteView a, ByteView b);

}  // namespace corvane::server
