/*
 * Produces the byte streams of a patch's archives: a splitmix64 generator seeded per piece, sinks
 * that buffer or collect output, an xz container whose single LZMA2 block holds only uncompressed
 * chunks, and a ustar writer. Writers chain through the Sink interface, so a TarWriter can feed an
 * XzStoreWriter that feeds an FdSink or StringSink. Each writer's Finish must run after its last
 * data and before the sink below it is finished or flushed, because trailers (tar end blocks, xz
 * index and footer) are only written then. Failures come back as false and callers pass them up.
 */
#include "tools/mkpatch/archive.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "lib/base/io.h"

namespace vorn::mkpatch {

namespace {

constexpr std::size_t kTarBlock = 512;
constexpr std::size_t kTarRecord = 10240;  // what tar(1) pads an archive to
constexpr std::uint64_t kTarTime = 1700000000;
// An uncompressed LZMA2 chunk stores its size minus one in 16 bits, so 65536 is the largest it can
// carry.
constexpr std::size_t kLzma2ChunkMax = 65536;
// Also the slice size AddRandomFile fills at a time.
constexpr std::size_t kFdBuffer = 1 << 20;

// Passing the previous result as crc continues the CRC over more data, which is how the xz check
// accumulates across Write calls; 0 starts a fresh one.
std::uint32_t Crc32(std::string_view data, std::uint32_t crc = 0) {
  return libdeflate_crc32(crc, data.data(), data.size());
}

void PutLe32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Little-endian base-128, seven bits per byte with the high bit set on all but the last: 300 gives
// 0xAC 0x02, the form xz index fields use.
void PutVarint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// counted is the length already emitted; zeros are added until it reaches a multiple of four, so
// 13 adds three.
void PadTo4(std::string& out, std::uint64_t counted) {
  while (counted % 4 != 0) {
    out.push_back('\0');
    ++counted;
  }
}

// Octal digits filling all but the last byte of a header field, then NUL.
void PutOctal(char* field, std::size_t width, std::uint64_t value) {
  // Digits go right to left, zero-padded: width 8 with 0755 gives "0000755" then NUL.
  field[width - 1] = '\0';
  for (std::size_t i = width - 1; i-- > 0;) {
    field[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
}

// xz stream flags: no reserved bits, check type CRC32.
constexpr std::array<char, 2> kStreamFlags = {'\0', '\x01'};

}  // namespace

std::uint64_t Prng::Next() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Whole 8-byte values are copied in host memory order; a 1 to 7 byte tail takes the first bytes of
// one more value, so 10 bytes consume two values.
void Prng::Fill(char* data, std::size_t size) {
  while (size >= 8) {
    const std::uint64_t v = Next();
    std::memcpy(data, &v, 8);
    data += 8;
    size -= 8;
  }
  if (size > 0) {
    const std::uint64_t v = Next();
    std::memcpy(data, &v, size);
  }
}

std::string Prng::Bytes(std::size_t size) {
  std::string out(size, '\0');
  Fill(out.data(), out.size());
  return out;
}

// Mixing the name's hash into the seed gives each piece its own stream, whatever other pieces are
// built.
std::uint64_t PieceSeed(std::uint64_t seed, std::string_view name) {
  std::uint64_t hash = 0xCBF29CE484222325ULL;  // FNV-1a
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001B3ULL;
  }
  return seed ^ hash;
}

FdSink::FdSink(int fd) : fd_(fd), buffer_(kFdBuffer) {}

// Data that does not fit behind the buffered bytes forces a flush first; data at least as large as
// the whole buffer then goes straight to the descriptor. Otherwise it is only copied and reaches
// the descriptor on a later overflow or Flush.
bool FdSink::Write(std::string_view data) {
  if (used_ + data.size() > buffer_.size()) {
    if (!Flush()) return false;
    if (data.size() >= buffer_.size()) return WriteAll(fd_, data);
  }
  std::memcpy(buffer_.data() + used_, data.data(), data.size());
  used_ += data.size();
  return true;
}

bool FdSink::Flush() {
  // used_ is reset even when the write fails, so unwritten bytes are dropped.
  const bool ok = WriteAll(fd_, std::string_view(buffer_.data(), used_));
  used_ = 0;
  return ok;
}

XzStoreWriter::XzStoreWriter(Sink& out) : out_(out) { chunk_.reserve(kLzma2ChunkMax); }

// The first call emits the stream header (magic, flags and their CRC) plus the 12-byte block
// header, so a stream exists even if no data ever follows.
bool XzStoreWriter::Write(std::string_view data) {
  if (!started_) {
    std::string header(
        "\xFD"
        "7zXZ",
        5);
    header.push_back('\0');
    header.append(kStreamFlags.data(), kStreamFlags.size());
    PutLe32(header, Crc32(std::string_view(kStreamFlags.data(), kStreamFlags.size())));
    // Block header: 12 bytes, no sizes stored, one filter: LZMA2 (0x21) with
    // a 1 MiB dictionary (property 16), padding, CRC32 of the header.
    std::string block = {'\x02', '\x00', '\x21', '\x01', '\x10', '\0', '\0', '\0'};
    PutLe32(block, Crc32(block));
    header += block;
    compressed_ = 0;
    started_ = true;
    if (!out_.Write(header)) return false;
  }
  // The check covers the uncompressed bytes; Finish writes it after the block.
  check_ = Crc32(data, check_);
  uncompressed_ += data.size();
  while (!data.empty()) {
    // Chunks fill to exactly kLzma2ChunkMax before being emitted; a partial chunk waits in chunk_
    // for more data or Finish.
    const std::size_t take = std::min(kLzma2ChunkMax - chunk_.size(), data.size());
    chunk_.append(data.substr(0, take));
    data.remove_prefix(take);
    if (chunk_.size() == kLzma2ChunkMax && !EmitChunk()) return false;
  }
  return true;
}

bool XzStoreWriter::EmitChunk() {
  if (chunk_.empty()) return true;
  // Control 1 stores a chunk and resets the dictionary (required first),
  // control 2 stores one without reset; then the size minus one, big-endian.
  const std::size_t n = chunk_.size() - 1;
  const char head[3] = {first_chunk_ ? '\x01' : '\x02', static_cast<char>(n >> 8),
                        static_cast<char>(n & 0xFF)};
  first_chunk_ = false;
  // compressed_ counts block data after the block header: 3 header bytes plus the payload per
  // chunk, 65539 for a full one.
  compressed_ += sizeof head + chunk_.size();
  const bool ok = out_.Write(std::string_view(head, sizeof head)) && out_.Write(chunk_);
  chunk_.clear();
  return ok;
}

bool XzStoreWriter::Finish() {
  // Writing nothing first still emits the headers for an empty input. The end marker then closes
  // the LZMA2 data, padding aligns the block (its 12-byte header keeps alignment) and the CRC32
  // check follows.
  if (!started_ && !Write({})) return false;
  if (!EmitChunk()) return false;
  std::string tail(1, '\0');  // LZMA2 end marker
  ++compressed_;
  PadTo4(tail, compressed_);
  PutLe32(tail, check_);
  // The index records the block without its padding: header, data including end marker, and check.
  const std::uint64_t unpadded = 12 + compressed_ + 4;

  std::string index(1, '\0');
  PutVarint(index, 1);
  PutVarint(index, unpadded);
  PutVarint(index, uncompressed_);
  PadTo4(index, index.size());
  PutLe32(index, Crc32(index));

  std::string footer_body;
  // Backward size is the index length in 4-byte units minus one; a 12-byte index stores 2.
  PutLe32(footer_body, static_cast<std::uint32_t>(index.size() / 4 - 1));
  footer_body.append(kStreamFlags.data(), kStreamFlags.size());
  std::string footer;
  PutLe32(footer, Crc32(footer_body));
  footer += footer_body;
  footer += "YZ";
  return out_.Write(tail) && out_.Write(index) && out_.Write(footer);
}

bool TarWriter::Put(std::string_view data) {
  written_ += data.size();
  return out_.Write(data);
}

bool TarWriter::PadBlock() {
  static constexpr std::array<char, kTarBlock> kZeros{};
  // After a 512-byte header and 700 bytes of content, rest is 188 and 324 zeros follow.
  const std::size_t rest = written_ % kTarBlock;
  return rest == 0 || Put(std::string_view(kZeros.data(), kTarBlock - rest));
}

bool TarWriter::Header(std::string_view name, char type, unsigned mode, std::uint64_t size) {
  std::array<char, kTarBlock> h{};
  // The name field is 100 bytes; rejecting 100 or more leaves a NUL from the zeroed header after
  // the name.
  if (name.empty() || name.size() >= 100) return false;
  std::memcpy(h.data(), name.data(), name.size());
  PutOctal(&h[100], 8, mode);
  PutOctal(&h[108], 8, 0);
  PutOctal(&h[116], 8, 0);
  PutOctal(&h[124], 12, size);
  PutOctal(&h[136], 12, kTarTime);
  // The checksum is summed with its own field as eight spaces, then stored as six octal digits, a
  // NUL and a space.
  std::memset(&h[148], ' ', 8);
  h[156] = type;
  // ustar magic with its NUL, version "00" and fixed owner and group names; uid, gid and device
  // numbers are zero.
  std::memcpy(&h[257], "ustar", 6);
  std::memcpy(&h[263], "00", 2);
  std::memcpy(&h[265], "root", 4);
  std::memcpy(&h[297], "root", 4);
  PutOctal(&h[329], 8, 0);
  PutOctal(&h[337], 8, 0);
  unsigned sum = 0;
  for (const char c : h) sum += static_cast<unsigned char>(c);
  PutOctal(&h[148], 7, sum);
  h[155] = ' ';
  return Put(std::string_view(h.data(), h.size()));
}

bool TarWriter::AddDirectory(std::string_view name, unsigned mode) { return Header(name, '5', mode, 0); }

bool TarWriter::AddFile(std::string_view name, std::string_view content, unsigned mode) {
  return Header(name, '0', mode, content.size()) && Put(content) && PadBlock();
}

bool TarWriter::AddRandomFile(std::string_view name, std::uint64_t size, Prng& prng, unsigned mode) {
  if (!Header(name, '0', mode, size)) return false;
  // At most kFdBuffer bytes are held, refilled from the generator for each slice, however large
  // the file.
  std::string buffer(std::min<std::uint64_t>(size, kFdBuffer), '\0');
  while (size > 0) {
    const std::size_t n = std::min<std::uint64_t>(size, buffer.size());
    prng.Fill(buffer.data(), n);
    if (!Put(std::string_view(buffer.data(), n))) return false;
    size -= n;
  }
  return PadBlock();
}

bool TarWriter::Finish() {
  // Two zero blocks end the archive, then zeros pad it to a whole 10240-byte record: at 2048 bytes
  // written, 8192 follow.
  static constexpr std::array<char, 2 * kTarBlock> kEnd{};
  if (!Put(std::string_view(kEnd.data(), kEnd.size()))) return false;
  const std::size_t rest = written_ % kTarRecord;
  if (rest == 0) return true;
  const std::string pad(kTarRecord - rest, '\0');
  return Put(pad);
}

}  // namespace vorn::mkpatch
