/*
 * Draws bytes from OpenSSL's generator and returns them as hex, two digits a byte, or an Internal
 * error carrying OpenSSL's reason.
 */
#include "util/random.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <vector>

namespace tessaly {

std::string toHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Unsigned, so that the shift cannot give a negative index: 0xAF splits into 10 and 15 and is
    // written "af".
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0x0f];
  }
  return out;
}

Result<std::string> randomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    return fail(ErrorKind::Internal, std::string("random source: ") + reason);
  }
  return toHex(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
}

}  // namespace tessaly
