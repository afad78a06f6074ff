// A ZIP reader over an archive held in memory: the central directory's entries and each
// entry's data, stored or deflated (zlib), with its CRC-32 checked. No ZIP64, no
// encryption. Pure functions of the bytes; the archive must outlive the reader.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"

namespace corvane::update::zip {

struct Entry {
  std::string name;  // as stored
  uint16_t method = 0;
  uint16_t flags = 0;
  uint32_t crc = 0;
  uint64_t compressedSize = 0;
  uint64_t size = 0;  // declared uncompressed size
  uint64_t localOffset = 0;
  bool regular = true;  // not a folder, link, device, pipe or socket
};

class Reader {
 public:
  static Result<Reader> Open(ByteView archive);
  const std::vector<Entry>& Entries() const { return entries_; }

  // Hands at most `limit` bytes of the entry's data to `sink`, in pieces, and returns how many.
  // When the data ends within the limit its CRC-32 is checked. Errors are the sink's, or
  // the entry's damage.
  Result<uint64_t> Read(const Entry& e, uint64_t limit, const std::function<Status(ByteView)>& sink) const;

 private:
  ByteView data_;
  std::vector<Entry> entries_;
};

}  // namespace corvane::update::zip
