/*
 * Converts between bytes and Base64 text. Decoding collects six bits per character by hand, which
 * lets an error name the offending offset. Encoding goes through OpenSSL, and the URL-safe form is
 * the standard one with its padding trimmed and two characters swapped.
 */
#include "util/base64.hpp"

#include <openssl/evp.h>

namespace tessaly {
namespace {

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

std::unexpected<Error> illegalAt(size_t i) {
  return fail(ErrorKind::InvalidInput, "illegal base64 data at input byte " + std::to_string(i));
}

}  // namespace

Result<std::string> decodeBase64Url(std::string_view text, bool padded) {
  size_t dataLen = text.size();
  if (padded) {
    if (text.size() % 4 != 0) return illegalAt(text.size() - text.size() % 4);
    size_t pad = 0;
    // At most two "=" are stripped; a third stays in the data, where sextet refuses it.
    while (pad < 2 && dataLen > 0 && text[dataLen - 1] == '=') {
      --dataLen;
      ++pad;
    }
    if (dataLen % 4 == 1) return illegalAt(dataLen);
  } else if (dataLen % 4 == 1) {
    return illegalAt(dataLen - 1 + 0);
  }
  std::string out;
  out.reserve(dataLen * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < dataLen; ++i) {
    int v = sextet(text[i]);
    if (v < 0) return illegalAt(i);
    // At most 12 bits are pending, so older ones may fall off the top of acc. "TWE" gives 18 bits:
    // two bytes, "Ma", and 2 leftover bits that are not written.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string encodeBase64(std::string_view bytes) {
  // EVP_EncodeBlock also writes a NUL, hence the extra byte: 4 input bytes need 8 characters plus
  // 1. Its return value leaves the NUL out.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string encodeBase64Url(std::string_view bytes) {
  std::string out = encodeBase64(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

}  // namespace tessaly
