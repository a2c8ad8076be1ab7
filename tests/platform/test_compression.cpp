#include "platform/compression.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

using namespace platform;

namespace {

// A gzip member with the optional header fields (extra, name, comment, header
// CRC) that zlib's gzip mode honours, written by hand around deflate data.
std::string GzipWithOptionalFields(const std::string& data) {
  std::string head = std::string("\x1F\x8B\x08", 3);
  head += static_cast<char>(0x02 | 0x04 | 0x08 | 0x10);  // FHCRC FEXTRA FNAME FCOMMENT
  head += std::string("\0\0\0\0\0\x03", 6);
  head += std::string("\x04\0", 2) + "ABCD";  // extra field of four bytes
  head += std::string("ticket.xml\0", 11);
  head += std::string("a comment\0", 10);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(head.data()), static_cast<uInt>(head.size()));
  head += static_cast<char>(crc & 0xFF);
  head += static_cast<char>((crc >> 8) & 0xFF);
  // Raw deflate data from a gzip member of our own: its 10-byte header off,
  // its trailer kept.
  std::string plain = GzipCompress(data);
  return head + plain.substr(10);
}

TEST(Compression, ZlibStreamInflatesBackWithZlib) {
  std::string data = "{ \"Command\" : \"ServerState\" }" + std::string(1000, '\xC0');
  std::string z = ZlibCompress(data);
  ASSERT_GE(z.size(), 6u);
  EXPECT_EQ(static_cast<unsigned char>(z[0]), 0x78);  // deflate, 32 KiB window
  EXPECT_EQ(((static_cast<unsigned char>(z[0]) << 8) | static_cast<unsigned char>(z[1])) % 31, 0);
  std::string back(data.size(), '\0');
  uLongf size = back.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(back.data()), &size, reinterpret_cast<const Bytef*>(z.data()),
                       z.size()),
            Z_OK);
  EXPECT_EQ(back.substr(0, size), data);
}

TEST(Compression, GzipDecodesPlainAndOptionalFieldsAndMembers) {
  std::string data = "<?xml version=\"1.0\"?><TICKET>\xCF\xF0</TICKET>";
  EXPECT_EQ(GzipDecode(GzipCompress(data), 1 << 20), data);
  EXPECT_EQ(GzipDecode(GzipWithOptionalFields(data), 1 << 20), data);
  EXPECT_EQ(GzipDecode(GzipCompress("one ") + GzipCompress("two"), 1 << 20), "one two");
}

TEST(Compression, DamagedGzipFailsWithTheDecompressorsText) {
  std::string good = GzipCompress(std::string(3000, 'a') + "tail");
  std::string badCrc = good;
  badCrc[badCrc.size() - 6] ^= 0x55;
  std::string notGzip = ZlibCompress("zlib, not gzip");
  struct TCase {
    const char* Name;
    std::string Data;
    size_t Limit;
    std::string Text;
  };
  std::vector<TCase> cases = {
      {"crc", badCrc, 1 << 20, "incorrect data check"},
      {"truncated", good.substr(0, good.size() - 5), 1 << 20, "unexpected end of gzip data"},
      {"zlib stream", notGzip, 1 << 20, "incorrect header check"},
      {"too large", good, 100, "decompressed data too large"},
      {"empty", "", 1 << 20, "unexpected end of gzip data"},
  };
  for (const auto& c : cases) {
    try {
      GzipDecode(c.Data, c.Limit);
      ADD_FAILURE() << c.Name << " decoded";
    } catch (const EDecompressError& e) {
      EXPECT_EQ(e.Message(), c.Text) << c.Name;
    }
  }
}

}  // namespace
