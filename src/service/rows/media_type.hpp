// Telling what kind of file a value holds, at two prices.
//
// A row listing names the type of every BLOB cell of its page, so it asks
// mediaTypeBySignature: a look at the first bytes, lock-free and without
// allocation, enough to tell a picture (and so to show a thumbnail) and a
// few common formats from text and other bytes. The download of one cell
// asks sniffMediaType, which runs libmagic over up to 64 KiB and knows
// every type the system's magic file describes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaly {

// How far mediaTypeBySignature reads to tell text from other bytes.
constexpr size_t kTextSampleBytes = 512;

// The media type of `bytes` by its leading signature: "image/png",
// "image/jpeg", "image/gif", "image/webp", "image/bmp", "image/tiff",
// "image/avif", "image/heic", "image/vnd.microsoft.icon", "application/pdf",
// "application/zip", "application/gzip", "application/vnd.sqlite3"; else
// "text/plain" when the first kTextSampleBytes are UTF-8 text without
// control characters other than blanks; else "application/octet-stream"
// (also for no bytes). Reads at most kTextSampleBytes + 3 bytes (to finish a
// character the sample cuts). Thread-safe.
std::string_view mediaTypeBySignature(std::string_view bytes);

// The media type of `bytes` as libmagic sees it ("image/png",
// "application/octet-stream" when it cannot tell or libmagic is missing).
// Thread-safe: each caller borrows a libmagic handle of its own from a small
// pool, so concurrent downloads never wait for each other.
std::string sniffMediaType(std::string_view bytes);

}  // namespace tessaly
