// The package's ZIP reader on arbitrary bytes: it must never read outside the archive, never
// hand out more than the limit, and accept an entry's data only with a matching CRC-32.
#include <zlib.h>

#include "oracle.h"
#include "update/zip.h"

using namespace corvane;
using fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto reader = update::zip::Reader::Open(ByteView(data, size));
  if (!reader) return 0;
  constexpr uint64_t kLimit = 1 << 20;  // a deflate bomb stops here
  for (const auto& e : reader->Entries()) {
    uint64_t delivered = 0;
    uLong crc = crc32(0, nullptr, 0);
    auto n = reader->Read(e, kLimit, [&](ByteView piece) -> Status {
      delivered += piece.size();
      crc = crc32(crc, piece.data(), static_cast<uInt>(piece.size()));
      return Ok();
    });
    Require(delivered <= kLimit);
    if (!n) continue;
    Require(*n == delivered);
    if (delivered < kLimit) Require(crc == e.crc);
  }
  return 0;
}
