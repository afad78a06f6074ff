/*
 * Reads ZIP archives held in memory. Open searches backward for the end record, checks that it
 * describes a single-disk archive without ZIP64, and reads every central-directory record into
 * Entries. Read finds an entry's local header, takes its data and then either slices stored data
 * or inflates raw deflate, in 64 KiB pieces. Each piece goes through deliver, which cuts the data
 * off at the limit, updates the CRC-32 and passes non-empty pieces to the sink. The CRC is
 * compared only when the data ended within the limit.
 */
#include "update/zip.h"

#include <zlib.h>

#include <algorithm>
#include <memory>

namespace corvane::update::zip {
namespace {

// The little-endian signatures of the end record, the central header and the local header.
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
// The fixed parts of those three records, before their variable-length names, extras and comments.
constexpr size_t kEndSize = 22, kCentralSize = 46, kLocalSize = 30;
constexpr const char* kNotZipText = "Пакет обновления не является ZIP-архивом";

// Little-endian: the bytes 0x50 0x4b read as 0x4b50. The caller must keep at+1 inside b.
uint16_t u16(ByteView b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint32_t u32(ByteView b, size_t at) { return u16(b, at) | static_cast<uint32_t>(u16(b, at + 2)) << 16; }

// Mode bits of the creating system: Unix (and macOS) keep st_mode in the high half of the
// external attributes; the others have only the DOS folder bit.
bool regularEntry(const std::string& name, uint16_t madeBy, uint32_t external) {
  // Names ending in "/" are folders, whatever the attributes say.
  if (name.ends_with('/')) return false;
  // The high byte of "version made by" names the system that created the entry.
  uint8_t host = madeBy >> 8;
  if (host == 3 || host == 19) {
    // The octal mask 0170000 keeps the file-type bits; 0100000 is a regular file, and 0 means no
    // type was recorded.
    uint32_t type = (external >> 16) & 0170000;
    return type == 0 || type == 0100000;
  }
  // Bit 0x10 is the DOS directory attribute.
  return (external & 0x10) == 0;
}

}  // namespace

Result<Reader> Reader::Open(ByteView data) {
  if (data.size() < kEndSize) return Fail(kNotZipText);
  // The end record sits in the last 22 bytes plus at most a 65535-byte comment.
  size_t end = SIZE_MAX;
  // For a 100-byte file lowest is 0, and the loop below tries offsets 78 down to 0.
  size_t lowest = data.size() > kEndSize + 0xffff ? data.size() - kEndSize - 0xffff : 0;
  // at starts one past the last possible offset; the post-decrement makes size-22 the first offset
  // tested.
  for (size_t at = data.size() - kEndSize + 1; at-- > lowest;) {
    // The comment length must reach exactly the end of the data, so a stray signature inside a
    // comment is not taken for the end record.
    if (u32(data, at) == kEndSignature && at + kEndSize + u16(data, at + 20) == data.size()) {
      end = at;
      break;
    }
  }
  if (end == SIZE_MAX) return Fail(kNotZipText);
  uint16_t count = u16(data, end + 10);
  uint32_t dirSize = u32(data, end + 12), dirOffset = u32(data, end + 16);
  // Rejects archives that span several disks, have differing entry counts or use the ZIP64 marker
  // values. It also rejects a directory that runs into the end record.
  if (u16(data, end + 4) != 0 || u16(data, end + 6) != 0 || count != u16(data, end + 8) || count == 0xffff ||
      dirOffset == 0xffffffff || static_cast<uint64_t>(dirOffset) + dirSize > end)
    return Fail(kNotZipText);

  Reader r;
  r.data_ = data;
  size_t at = dirOffset;
  for (uint16_t i = 0; i < count; i++) {
    // Every record must lie before the end record and start with the central signature.
    if (at + kCentralSize > end || u32(data, at) != kCentralSignature) return Fail(kNotZipText);
    size_t nameLen = u16(data, at + 28), extraLen = u16(data, at + 30), commentLen = u16(data, at + 32);
    if (at + kCentralSize + nameLen + extraLen + commentLen > end) return Fail(kNotZipText);
    Entry e;
    e.name = AsString(data.subspan(at + kCentralSize, nameLen));
    e.flags = u16(data, at + 8);
    e.method = u16(data, at + 10);
    e.crc = u32(data, at + 16);
    e.compressedSize = u32(data, at + 20);
    e.size = u32(data, at + 24);
    e.localOffset = u32(data, at + 42);
    // Version made by is at offset 4 and the external attributes at offset 38.
    e.regular = regularEntry(e.name, u16(data, at + 4), u32(data, at + 38));
    r.entries_.push_back(std::move(e));
    // Moves past the name, extra field and comment to the next record.
    at += kCentralSize + nameLen + extraLen + commentLen;
  }
  return r;
}

Result<uint64_t> Reader::Read(const Entry& e, uint64_t limit, const std::function<Status(ByteView)>& sink) const {
  const auto damaged = [] { return Fail("повреждённые данные в ZIP"); };
  // Bit 0 of the general-purpose flags marks an encrypted entry.
  if (e.flags & 1) return Fail("зашифрованные записи ZIP не поддерживаются");
  if (e.method != 0 && e.method != 8) return Fail("неподдерживаемый метод сжатия ZIP");
  if (e.compressedSize == 0xffffffff || e.size == 0xffffffff) return Fail("записи ZIP64 не поддерживаются");
  // localOffset is at most 32 bits wide, so adding 30 cannot overflow uint64_t.
  if (e.localOffset + kLocalSize > data_.size() || u32(data_, e.localOffset) != kLocalSignature) return damaged();
  // The local header has its own name and extra lengths, which can differ from the central ones,
  // so the data start is taken from here.
  uint64_t start = e.localOffset + kLocalSize + u16(data_, e.localOffset + 26) + u16(data_, e.localOffset + 28);
  // Compares against the remaining size so that start plus the compressed size cannot overflow.
  if (start > data_.size() || e.compressedSize > data_.size() - start) return damaged();
  ByteView in = data_.subspan(start, e.compressedSize);

  uint64_t count = 0;
  uLong crc = crc32(0, nullptr, 0);
  bool cut = false;  // the limit stopped the data before its end
  const auto deliver = [&](ByteView piece) -> Status {
    // count never exceeds limit. With limit 101 and a first piece of 65536 bytes, only 101 bytes
    // go on and cut is set.
    if (piece.size() > limit - count) {
      piece = piece.first(limit - count);
      cut = true;
    }
    crc = crc32(crc, piece.data(), static_cast<uInt>(piece.size()));
    count += piece.size();
    // Empty pieces update nothing and are not passed to the sink.
    return piece.empty() ? Ok() : sink(piece);
  };

  if (e.method == 0) {
    // Stored data is handed on in 64 KiB slices until it ends or the limit cuts it.
    for (size_t off = 0; off < in.size() && !cut; off += 1 << 16)
      if (auto s = deliver(in.subspan(off, std::min<size_t>(1 << 16, in.size() - off))); !s)
        return std::unexpected(s.error());
  } else {
    z_stream z{};
    // A negative window size means raw deflate, without a zlib header or trailer, as ZIP stores
    // it.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return Fail("zlib: не удалось начать распаковку");
    // The guard runs inflateEnd on every return from here on.
    std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&z, inflateEnd);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      int rc = inflate(&z, Z_NO_FLUSH);
      // Z_BUF_ERROR only means no progress this round; the produced==0 check below decides whether
      // the stream is damaged.
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return damaged();
      size_t produced = buf.size() - z.avail_out;
      if (auto s = deliver(ByteView(buf.data(), produced)); !s) return std::unexpected(s.error());
      if (cut || rc == Z_STREAM_END) break;
      if (produced == 0) return damaged();  // the stream is cut short
    }
  }
  // Data cut off at the limit returns its count without a CRC check; the caller detects the excess
  // from the count.
  if (cut) return count;
  if (crc != e.crc) return Fail("контрольная сумма записи ZIP не совпадает");
  return count;
}

}  // namespace corvane::update::zip
