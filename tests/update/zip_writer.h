// Builds ZIP archives for the tests, including ones no honest tool would write: sizes and
// CRCs that lie, folders and links under the package's file names, duplicates.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

// Each entry becomes one local header plus data and one central-directory record; declaredSize and
// crc, when set, go into both headers unchanged, so a test can make an archive whose sizes or
// checksums disagree with its data.
struct ZipEntry {
  std::string name;
  std::string data;
  bool deflate = false;
  std::optional<uint32_t> declaredSize;  // default: data.size()
  std::optional<uint32_t> crc;           // default: the data's CRC-32
  uint32_t mode = 0100644;               // Unix st_mode, kept in the external attributes
};

inline std::string Deflate(const std::string& data) {
  z_stream z{};
  // Negative window bits give raw deflate with no zlib header or trailer, which is what ZIP method
  // 8 stores.
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound leaves room for all the output, so one deflate call with Z_FINISH is enough, and
  // the string is trimmed to total_out afterwards.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string MakeZip(const std::vector<ZipEntry>& entries) {
  std::string out, dir;
  const auto put16 = [](std::string& s, uint32_t v) { s += char(v & 0xff), s += char(v >> 8 & 0xff); };
  const auto put32 = [&](std::string& s, uint32_t v) { put16(s, v & 0xffff), put16(s, v >> 16); };
  for (const auto& e : entries) {
    std::string body = e.deflate ? Deflate(e.data) : e.data;
    // The default CRC covers the uncompressed data, not the stored body.
    uint32_t crc = e.crc.value_or(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), uInt(e.data.size())));
    uint32_t size = e.declaredSize.value_or(uint32_t(e.data.size()));
    uint16_t method = e.deflate ? 8 : 0;
    auto offset = uint32_t(out.size());
    put32(out, 0x04034b50), put16(out, 20), put16(out, 0), put16(out, method), put32(out, 0);
    // The compressed size is always the real body length; only the uncompressed size can be made
    // to lie.
    put32(out, crc), put32(out, uint32_t(body.size())), put32(out, size);
    put16(out, uint16_t(e.name.size())), put16(out, 0);
    out += e.name + body;
    // 0x031e marks the creator as Unix (high byte 3), so readers take the high 16 bits of the
    // external attributes as st_mode.
    put32(dir, 0x02014b50), put16(dir, 0x031e), put16(dir, 20), put16(dir, 0), put16(dir, method), put32(dir, 0);
    put32(dir, crc), put32(dir, uint32_t(body.size())), put32(dir, size);
    put16(dir, uint16_t(e.name.size())), put16(dir, 0), put16(dir, 0), put16(dir, 0), put16(dir, 0);
    put32(dir, e.mode << 16), put32(dir, offset);
    dir += e.name;
  }
  // The end record follows the central directory: disk numbers zero, the entry count twice, the
  // directory's size and offset, and no comment.
  auto dirOffset = uint32_t(out.size());
  out += dir;
  put32(out, 0x06054b50), put16(out, 0), put16(out, 0), put16(out, uint16_t(entries.size()));
  put16(out, uint16_t(entries.size())), put32(out, uint32_t(dir.size())), put32(out, dirOffset), put16(out, 0);
  return out;
}

}  // namespace corvane::testing
