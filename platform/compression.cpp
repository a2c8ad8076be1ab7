/*
 * Wraps zlib for one-shot compression into buffers sized by zlib's own bounds, and for gzip
 * decoding that inflates member by member through a fixed stack buffer. The output limit is
 * checked before each append. Failures surface as exceptions with zlib's text. On every path,
 * including those throws, the decoder's stream is ended by a scope-bound owner.
 */
#include "platform/compression.h"

#include <zlib.h>

#include <memory>

namespace platform {

namespace {

// Owner of a zlib stream: ends it once, however the work ends.
struct TInflater {
  z_stream Stream{};
  bool Started = false;
  // Started is set only after inflateInit2 succeeds, so a stream that never started is never
  // ended.
  ~TInflater() {
    if (Started) inflateEnd(&Stream);
  }
};

// The stream's own message, when zlib set one, is more specific than the generic text for the
// return code.
std::string ZlibText(const z_stream& stream, int code) {
  if (stream.msg) return stream.msg;
  return zError(code);
}

}  // namespace

std::string ZlibCompress(std::string_view data) {
  // compressBound is zlib's worst case for this input length, so compress2 has room for the whole
  // result; size then holds the real length for the resize below.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                     static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION);
  if (rc != Z_OK) throw EConvertError(std::string("compression failed: ") + zError(rc));
  out.resize(size);
  return out;
}

std::string GzipCompress(std::string_view data) {
  z_stream stream{};
  // 16 + 15 window bits: a gzip wrapper around the deflate data.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw EConvertError("compression failed: cannot start the compressor");
  // deflate runs once with Z_FINISH, so the whole gzip member must fit this buffer; if it does
  // not, rc is not Z_STREAM_END and the call throws.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&stream, Z_FINISH);
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) throw EConvertError(std::string("compression failed: ") + zError(rc));
  out.resize(stream.total_out);
  return out;
}

std::string GzipDecode(std::string_view data, size_t maxOutput) {
  std::string out;
  size_t offset = 0;
  bool first = true;
  // One pass per gzip member; trailing zero bytes (padding some writers add)
  // end the data like its end.
  while (first || (offset < data.size() && data.find_first_not_of('\0', offset) != std::string_view::npos)) {
    first = false;
    // A new inflater for each member; its destructor ends the stream whether the pass finishes or
    // throws.
    TInflater inflater;
    // 16 + 15 window bits: a gzip member only, header and trailer checked by zlib.
    if (inflateInit2(&inflater.Stream, 16 + MAX_WBITS) != Z_OK) throw EDecompressError("cannot start the decompressor");
    inflater.Started = true;
    z_stream& stream = inflater.Stream;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + offset));
    stream.avail_in = static_cast<uInt>(data.size() - offset);
    char buffer[16384];
    int rc = Z_OK;
    // Each round hands inflate a fresh 16 KiB buffer; the member is done only at Z_STREAM_END,
    // after zlib has checked the trailer.
    while (rc != Z_STREAM_END) {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      rc = inflate(&stream, Z_NO_FLUSH);
      if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR)
        throw EDecompressError(ZlibText(stream, rc == Z_NEED_DICT ? Z_DATA_ERROR : rc));
      size_t produced = sizeof buffer - stream.avail_out;
      // The check comes before the append, so out never grows past maxOutput; with maxOutput 0,
      // any produced byte throws.
      if (out.size() + produced > maxOutput) throw EDecompressError("decompressed data too large");
      out.append(buffer, produced);
      // Z_BUF_ERROR, or Z_OK with all input used and nothing produced, means the member stops
      // before its end; empty input fails this way on the first pass.
      if (rc == Z_BUF_ERROR || (rc == Z_OK && stream.avail_in == 0 && produced == 0))
        throw EDecompressError("unexpected end of gzip data");
    }
    // Unused input marks where the next member starts: with members of 30 and 40 bytes, avail_in
    // is 40 after the first, so offset becomes 30.
    offset = data.size() - stream.avail_in;
  }
  return out;
}

}  // namespace platform
