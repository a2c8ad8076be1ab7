#pragma once
// zlib streams (RFC 1950) and gzip members (RFC 1952), on zlib.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/exceptions.h"

namespace platform {

DECLARE_EXCEPTION(EDecompressError, Exception);

// A zlib stream of the data at zlib's default level: two-byte header, deflate
// data, Adler-32 trailer.
std::string ZlibCompress(std::string_view data);

// A gzip member made by zlib's gzip mode (no optional header fields); for tests
// and peers that need one.
std::string GzipCompress(std::string_view data);

// Decodes gzip data: the header with its optional fields (extra, name,
// comment, header CRC), the deflate data and the trailer's CRC-32 and length,
// which must match. Members that follow each other are decoded one after the
// other. Raises EDecompressError with zlib's own text for damaged or truncated
// data, and when the output would exceed maxOutput bytes.
std::string GzipDecode(std::string_view data, size_t maxOutput);

}  // namespace platform
