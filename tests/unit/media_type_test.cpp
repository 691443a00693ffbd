// The media type a row listing names for a BLOB cell, by its first bytes.
#include <gtest/gtest.h>

#include <string>

#include "service/rows/media_type.hpp"

using tessaly::kTextSampleBytes;
using tessaly::mediaTypeBySignature;

namespace {

// Takes ints so that values above 0x7f need no cast at each call. Zeros are kept, since the
// characters are appended one by one.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

}  // namespace

TEST(MediaTypeBySignature, NamesPicturesCommonFilesTextAndOtherBytes) {
  // The first two letters do not settle the type: the "bmp-like text" case below also starts with
  // BM and expects text/plain.
  std::string bmp = "BM" + bytes({0x46, 0, 0, 0, 0, 0, 0, 0, 0x36, 0, 0, 0, 0x28, 0, 0, 0, 1, 0});
  // The "short icon-like" case passes only the first four of these bytes and expects no icon, so
  // that prefix alone is not enough.
  std::string icon = bytes({0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0});
  // One byte short of the sample. Adding the two-byte \xc3\xa9 puts \xc3 last inside the sample
  // and \xa9 just past it.
  std::string longText(kTextSampleBytes - 1, 'a');
  // Values holding zeros need an explicit length, because a plain literal converted to std::string
  // ends at its first zero.
  struct Case {
    const char* name;
    std::string value;
    const char* type;
  } cases[] = {
      {"png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "image/png"},
      {"jpeg", "\xff\xd8\xff\xe0", "image/jpeg"},
      {"gif", "GIF89a\1\0", "image/gif"},
      {"webp", std::string("RIFF\x24\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"bmp", bmp, "image/bmp"},
      {"tiff", std::string("II*\0\x08\0\0\0", 8), "image/tiff"},
      {"avif",
       std::string("\0\0\0\x1c"
                   "ftypavif",
                   12),
       "image/avif"},
      {"icon", icon, "image/vnd.microsoft.icon"},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"zip", "PK\x03\x04\x14", "application/zip"},
      {"sqlite", std::string("SQLite format 3\0", 16), "application/vnd.sqlite3"},
      {"ascii text", "plain words\r\n\tand more", "text/plain"},
      {"utf-8 text", "h\xc3\xa9llo w\xc3\xb6rld", "text/plain"},
      // A character cut by the end of the sample is still text.
      {"cut character", longText + "\xc3\xa9", "text/plain"},
      {"bmp-like text", "BM is no picture", "text/plain"},
      {"control byte", "abc\x01", "application/octet-stream"},
      {"bad utf-8", "abc\xc3(", "application/octet-stream"},
      {"zeros", std::string(100, '\0'), "application/octet-stream"},
      {"short icon-like", bytes({0, 0, 1, 0}), "application/octet-stream"},
      {"empty", "", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mediaTypeBySignature(c.value), c.type);
  }
}
