#include "service/rows/media_type.hpp"

#include <magic.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "util/utf8.hpp"

namespace tessaly {
namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

bool startsWith(std::string_view bytes, std::string_view prefix, size_t at = 0) {
  return bytes.size() >= at + prefix.size() && bytes.substr(at, prefix.size()) == prefix;
}

uint8_t byteAt(std::string_view bytes, size_t i) { return static_cast<uint8_t>(bytes[i]); }

// "BM" alone starts too many texts; the reserved words are zero and the
// header size is one of the known DIB header sizes.
bool isBmp(std::string_view b) {
  if (!startsWith(b, "BM") || b.size() < 18) return false;
  for (size_t i = 6; i < 10; ++i) {
    if (byteAt(b, i) != 0) return false;
  }
  uint32_t header = byteAt(b, 14) | (byteAt(b, 15) << 8) | (byteAt(b, 16) << 16) | (uint32_t{byteAt(b, 17)} << 24);
  constexpr std::array<uint32_t, 7> kHeaderSizes = {12, 40, 52, 56, 64, 108, 124};
  return std::find(kHeaderSizes.begin(), kHeaderSizes.end(), header) != kHeaderSizes.end();
}

// 00 00 01 00 is a weak signature: the image count must be non-zero, and the
// first entry's reserved byte zero and its colour planes 0 or 1.
bool isIcon(std::string_view b) {
  if (!startsWith(b, std::string_view("\0\0\1\0", 4)) || b.size() < 12) return false;
  bool count = byteAt(b, 4) != 0 || byteAt(b, 5) != 0;
  return count && byteAt(b, 9) == 0 && byteAt(b, 11) == 0 && byteAt(b, 10) <= 1;
}

// An ISO media file's brand ("ftyp" box at offset 4) for the HEIF pictures.
std::string_view heifType(std::string_view b) {
  if (!startsWith(b, "ftyp", 4) || b.size() < 12) return {};
  std::string_view brand = b.substr(8, 4);
  if (brand == "avif" || brand == "avis") return "image/avif";
  if (brand == "heic" || brand == "heix") return "image/heic";
  return {};
}

struct Signature {
  std::string_view prefix;
  std::string_view type;
};

constexpr Signature kSignatures[] = {
    {"\x89PNG\r\n\x1a\n", "image/png"},
    {"\xff\xd8\xff", "image/jpeg"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {std::string_view("II*\0", 4), "image/tiff"},
    {std::string_view("MM\0*", 4), "image/tiff"},
    {"%PDF-", "application/pdf"},
    {"PK\x03\x04", "application/zip"},
    {"\x1f\x8b\x08", "application/gzip"},
    {std::string_view("SQLite format 3\0", 16), "application/vnd.sqlite3"},
};

// UTF-8 text without control characters other than tab, line feed, form
// feed and carriage return, judged by the first kTextSampleBytes; a
// character the sample's end cuts is decoded whole.
bool looksLikeText(std::string_view bytes) {
  size_t end = std::min(bytes.size(), kTextSampleBytes);
  size_t i = 0;
  while (i < end) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x80) {
      Utf8Char decoded = decodeUtf8(bytes.substr(i));
      if (decoded.length == 0) return false;
      i += decoded.length;
      continue;
    }
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\f' && c != '\r') || c == 0x7f) return false;
    ++i;
  }
  return true;
}

// libmagic reads no further than this into a value.
constexpr size_t kSniffBytes = 64 * 1024;

// libmagic handles are not thread-safe and costly to load (the magic file is
// parsed per handle), so they are borrowed from a pool: the lock guards the
// list only, never a sniff. Idle handles beyond kMaxIdle are closed.
class MagicPool {
 public:
  static constexpr size_t kMaxIdle = 4;

  struct Close {
    void operator()(magic_set* cookie) const { magic_close(cookie); }
  };
  using Handle = std::unique_ptr<magic_set, Close>;

  static MagicPool& shared() {
    static MagicPool pool;
    return pool;
  }

  // An idle handle or a new one; null when libmagic cannot load its file.
  Handle take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Handle h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    Handle h(magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR));
    if (h && magic_load(h.get(), nullptr) != 0) h.reset();
    return h;
  }

  void giveBack(Handle h) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(h));
  }

 private:
  std::mutex mu_;
  std::vector<Handle> idle_;
};

}  // namespace

std::string_view mediaTypeBySignature(std::string_view bytes) {
  for (const auto& s : kSignatures) {
    if (startsWith(bytes, s.prefix)) return s.type;
  }
  if (startsWith(bytes, "RIFF") && startsWith(bytes, "WEBP", 8)) return "image/webp";
  if (auto heif = heifType(bytes); !heif.empty()) return heif;
  if (isBmp(bytes)) return "image/bmp";
  if (isIcon(bytes)) return "image/vnd.microsoft.icon";
  if (!bytes.empty() && looksLikeText(bytes)) return "text/plain";
  return kOctetStream;
}

std::string sniffMediaType(std::string_view bytes) {
  if (bytes.empty()) return std::string(kOctetStream);
  auto& pool = MagicPool::shared();
  auto handle = pool.take();
  if (!handle) return std::string(kOctetStream);
  const char* type = magic_buffer(handle.get(), bytes.data(), std::min(bytes.size(), kSniffBytes));
  std::string answer = type && *type ? type : std::string(kOctetStream);
  pool.giveBack(std::move(handle));
  return answer;
}

}  // namespace tessaly
