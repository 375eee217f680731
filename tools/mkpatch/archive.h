// Streaming writers for the archives of a patch: a tar stream (ustar) and an
// xz container around it. The xz writer keeps every LZMA2 chunk uncompressed,
// which is what xz itself does with incompressible input, so a root archive of
// hundreds of megabytes is written at disk speed and still decodes with the
// real `xz` and `tar -J`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::mkpatch {

// Deterministic byte source (splitmix64): the same seed gives the same patch.
class Prng {
 public:
  explicit Prng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next();
  void Fill(char* data, std::size_t size);
  [[nodiscard]] std::string Bytes(std::size_t size);

 private:
  std::uint64_t state_;
};

// A seed for one piece of the patch, so that leaving a piece out or adding one
// never changes the bytes of another.
[[nodiscard]] std::uint64_t PieceSeed(std::uint64_t seed, std::string_view name);

class Sink {
 public:
  virtual ~Sink() = default;
  [[nodiscard]] virtual bool Write(std::string_view data) = 0;
};

// Swallows everything; used to size a piece that is left out of the patch.
class NullSink final : public Sink {
 public:
  bool Write(std::string_view) override { return true; }
};

class StringSink final : public Sink {
 public:
  bool Write(std::string_view data) override {
    data_.append(data);
    return true;
  }
  [[nodiscard]] const std::string& data() const { return data_; }

 private:
  std::string data_;
};

// Buffered writes to a descriptor the caller owns; Flush before closing it.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd);
  bool Write(std::string_view data) override;
  [[nodiscard]] bool Flush();

 private:
  int fd_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
};

// xz stream (CRC32 check, one block, LZMA2 with uncompressed chunks) of the
// bytes written to it, passed on to `out`. Finish writes index and footer.
class XzStoreWriter final : public Sink {
 public:
  explicit XzStoreWriter(Sink& out);
  bool Write(std::string_view data) override;
  [[nodiscard]] bool Finish();

 private:
  [[nodiscard]] bool EmitChunk();

  Sink& out_;
  std::string chunk_;
  bool started_ = false;
  bool first_chunk_ = true;
  std::uint32_t check_ = 0;
  std::uint64_t uncompressed_ = 0;
  std::uint64_t compressed_ = 0;
};

// ustar stream with fixed owner (root) and time, so archives are reproducible.
// Names are relative, below 100 characters; directories end in "/".
class TarWriter {
 public:
  explicit TarWriter(Sink& out) : out_(out) {}
  [[nodiscard]] bool AddDirectory(std::string_view name, unsigned mode = 0755);
  [[nodiscard]] bool AddFile(std::string_view name, std::string_view content, unsigned mode = 0644);
  // A file of `size` bytes drawn from `prng`, streamed without holding it.
  [[nodiscard]] bool AddRandomFile(std::string_view name, std::uint64_t size, Prng& prng,
                                   unsigned mode = 0644);
  [[nodiscard]] bool Finish();
  // Bytes of tar written so far: the space the archive takes once extracted.
  [[nodiscard]] std::uint64_t size() const { return written_; }

 private:
  [[nodiscard]] bool Header(std::string_view name, char type, unsigned mode, std::uint64_t size);
  [[nodiscard]] bool Put(std::string_view data);
  [[nodiscard]] bool PadBlock();

  Sink& out_;
  std::uint64_t written_ = 0;
};

}  // namespace vorn::mkpatch
