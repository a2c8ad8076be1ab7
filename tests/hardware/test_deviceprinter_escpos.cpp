/*
 * Checks that RenderEscPos turns a JSON print job into the exact ESC/POS byte stream for a given
 * width, code page, soft-render flag and feed count. A parameterised table compares whole outputs
 * through Hex, and the command constants with Feed and Centred build the expected streams. Further
 * tests cover logging of unparseable jobs and the size limits of native barcodes and QR codes.
 * They also cover soft-rendered QR rasters, which FindRaster cuts out of the stream and
 * DecodeWithZbar writes to a PBM file and reads back with the external zbarimg tool.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/logcapture.h"
#include "hardware/deviceprinter_escpos.h"
#include "platform/format.h"

namespace molvan {

using namespace std::literals;

namespace {

// A separator line of n dashes, as drawn above and below the job content.
std::string Dashes(int n) { return std::string(size_t(n), '-'); }

// Bytes as hexadecimal pairs, so that a failed comparison shows where the
// streams part.
std::string Hex(const std::string& bytes) {
  std::string text;
  for (unsigned char c : bytes) {
    char pair[4];
    std::snprintf(pair, sizeof pair, "%02X ", c);
    // Printable ASCII keeps its character padded to three columns and any other byte becomes two
    // hex digits and a space, so every byte takes three columns and both streams line up.
    text += (c >= 0x20 && c < 0x7F) ? std::string(1, char(c)) + "  " : std::string(pair);
  }
  return text;
}

// ------------------------------------------------------------------ ESC/POS

const std::string kMilk = R"({"name":"Milk","amount":"2","price":12.5,"total":25})";

// The s literals keep the embedded zero bytes of LEFT, NOBOLD and CUT, which a plain C string
// would end at.
const std::string INIT = "\x1B\x40"s;
const std::string CENTRE = "\x1B\x61\x01"s;
const std::string LEFT = "\x1B\x61\x00"s;
const std::string BOLD = "\x1B\x45\x01"s;
const std::string NOBOLD = "\x1B\x45\x00"s;
const std::string CUT = "\x1D\x56\x42\x00"s;
// Feed(3) plus CUT is the seven-byte ending that the oversized test checks.
std::string Feed(unsigned char n) { return "\x1B\x64"s + char(n); }
// The line's LF comes before the return to left alignment, so wrapped pieces of a long line all
// stay centred.
std::string Centred(const std::string& line) { return CENTRE + line + "\n" + LEFT; }

// Defaults give no code page, native QR and barcodes, and three feed lines before the cut.
TEscposSettings Settings(int width, std::string codePage = "", bool soft = false, int feed = 3) {
  TEscposSettings s;
  s.Width = width;
  s.CodePage = std::move(codePage);
  s.SoftRender = soft;
  s.FeedLines = feed;
  return s;
}

// The name becomes the test's name through the lambda given to INSTANTIATE_TEST_SUITE_P.
struct TEscposCase {
  const char* name;
  std::string job;
  TEscposSettings settings;
  std::string expected;
};

class RenderEscPosTable : public ::testing::TestWithParam<TEscposCase> {};

TEST_P(RenderEscPosTable, GivesTheExpectedBytes) {
  const TEscposCase& c = GetParam();
  std::string bytes = RenderEscPos(c.job, c.settings, "P1");
  // Comparing the Hex forms makes a failure show where the streams part.
  EXPECT_EQ(Hex(bytes), Hex(c.expected));
}

// In RightAlignedAmounts the 13-digit code and the 17-character amount line share a 40-column line
// with 10 spaces between. A 23-character code gives 23 + 1 + 17 = 41, so a single space is kept,
// the line is cut at column 40 and its last 0 moves to a line of its own.
const std::string kCode13 = "4820000000001";
const std::string kRight17 = "2 x 12.50 = 25.00";
// At width 1 each separator is one dash, with nothing printed between them for an empty object.
const std::string kEmptyBody = "-\n-\n";

// CodePage is read as a number and only its low eight bits are sent: 17 gives 0x11, 866 = 3 * 256
// + 98 gives 0x62, and text that is not a number gives 0. A top-level array yields INIT alone.
// Bytes below 0x20 and 0x7F are dropped from job text, so in the control-bytes case "1 x 1.00 =
// 1.00" fills 1 + 4 + 15 = 20 columns. A failing element ends the stream after what was already
// rendered, with no feed or cut.
INSTANTIATE_TEST_SUITE_P(
    Cases, RenderEscPosTable,
    ::testing::Values(
        TEscposCase{"CodePage17", "[]", Settings(40, "17"), INIT + "\x1B\x74\x11"},
        TEscposCase{"CodePageNotANumber", "[]", Settings(40, "abc"), INIT + "\x1B\x74\x00"s},
        TEscposCase{"CodePageLow8Bits", "[]", Settings(40, "866"), INIT + "\x1B\x74\x62"},
        TEscposCase{"ArrayJobIsInitOnly", "[]", Settings(40), INIT},
        TEscposCase{"EmptyObjectHasSeparatorsFeedAndCut", "{}", Settings(1, "", false, 0),
                    INIT + kEmptyBody + Feed(0) + CUT},
        TEscposCase{"RightAlignedAmounts",
                    R"({"meta":{"type":"receipt"},"content":[{"name":"Milk","code":")" + kCode13 +
                        R"(","amount":"2","price":12.5,"total":25}]})",
                    Settings(40),
                    INIT + Dashes(40) + "\n1. Milk\n" + kCode13 + std::string(10, ' ') + kRight17 + "\n" +
                        Dashes(40) + "\n" + Feed(3) + CUT},
        TEscposCase{"TooLongForTheWidthOneBlankThenCut",
                    R"({"meta":{"type":"receipt"},"content":[{"name":"M","code":")" + std::string(23, 'c') +
                        R"(","amount":"2","price":12.5,"total":25}]})",
                    Settings(40),
                    INIT + Dashes(40) + "\n1. M\n" + std::string(23, 'c') + " " + "2 x 12.50 = 25.0" + "\n0\n" +
                        Dashes(40) + "\n" + Feed(3) + CUT},
        TEscposCase{"LongBoldTitle", R"({"header":{"title":")" + std::string(50, 't') + R"("}})", Settings(40),
                    INIT + BOLD + CENTRE + std::string(40, 't') + "\n" + std::string(10, 't') + "\n" + LEFT +
                        NOBOLD + Dashes(40) + "\n" + Dashes(40) + "\n" + Feed(3) + CUT},
        TEscposCase{"HeaderLinesCentred",
                    R"({"header":{"rro_orgname":"Org","rro_pointaddr":"Addr","date":"01.02.2024"}})",
                    Settings(5), INIT + Centred("Org") + Centred("Addr") + Centred("01.02\n.2024\n ") +
                                     "-----\n-----\n" + Feed(3) + CUT},
        TEscposCase{"NativeQrOfTenBytes", R"({"footer":{"qr":{"value":"0123456789"}}})", Settings(40),
                    INIT + Dashes(40) + "\n" + Dashes(40) + "\n: \n" + CENTRE + "\x1D\x28\x6B\x03\x00\x31\x43\x04"s +
                        "\x1D\x28\x6B\x03\x00\x31\x45\x30"s + "\x1D\x28\x6B\x0D\x00\x31\x50\x30"s + "0123456789" +
                        "\x1D\x28\x6B\x03\x00\x31\x51\x30"s + "\n" + LEFT + Feed(3) + CUT},
        TEscposCase{"NoFooterNoBarcodeNoQr", R"({"header":{"barcode":{"value":"123"}}})", Settings(1),
                    INIT + kEmptyBody + Feed(3) + CUT},
        TEscposCase{"ReceiptFooterBarcodeAndPayments",
                    R"({"meta":{"type":"receipt"},"header":{"barcode":{"value":"AB12"}},
                        "footer":{"total":"5.00","payments":[{"name":"Cash","value":5,"provided":10,"remains":5}]}})",
                    Settings(40, "", false, 2),
                    INIT + Dashes(40) + "\n" + Dashes(40) + "\n" + BOLD + "TOTAL: 5.00\n" + NOBOLD +
                        "Cash: 5.00\n  ВНЕСЕНО: 10.00\n  РЕШТА: 5.00\n" + CENTRE + "\x1D\x6B\x49\x04" + "AB12\n" +
                        LEFT + Feed(2) + CUT},
        TEscposCase{"CashAndCardLines", R"({"meta":{"type":"receipt"},"footer":{"total":"3","cash":"1","card":"2"}})",
                    Settings(40, "", false, 0),
                    INIT + Dashes(40) + "\n" + Dashes(40) + "\n" + BOLD + "TOTAL: 3\n" + NOBOLD +
                        "CASH: 1\nCARD: 2\n" + Feed(0) + CUT},
        TEscposCase{"ControlBytesFromTheJobAreDropped",
                    R"({"meta":{"type":"receipt"},"header":{"title":"A\u001b\u0040B"},"content":[{"name":"Mi\u0010\u0014\u0001lk",
                        "code":"\u001dC","amount":"\u007f1","price":1,"total":1}],"footer":{"total":"1\u001bp\u0000"}})",
                    Settings(20, "", false, 0),
                    INIT + BOLD + Centred("A@B") + NOBOLD + Dashes(20) + "\n1. Milk\nC" + std::string(4, ' ') +
                        "1 x 1.00 = 1.00\n" + Dashes(20) + "\n" + BOLD + "TOTAL: 1p\n" + NOBOLD + Feed(0) + CUT},
        TEscposCase{"WidthBelowOneKeepsLinesWhole", R"({"content":[{"name":"abc","value":"d"}]})", Settings(0),
                    INIT + "\nabc: d\n\n" + Feed(3) + CUT},
        TEscposCase{"FailurePartWaySendsWhatWasRendered", R"({"content":[{"name":"a","value":"1"},"x"]})",
                    Settings(5), INIT + "-----\na: 1\n"}),
    [](const ::testing::TestParamInfo<TEscposCase>& info) { return std::string(info.param.name); });

// An unparseable job still yields INIT, and the error line names the worker passed as the third
// argument.
TEST(RenderEscPos, FormatErrorIsLoggedWithTheWorkerName) {
  TLogCapture log;
  EXPECT_EQ(RenderEscPos("not json", Settings(40), "Kitchen"), INIT);
  EXPECT_TRUE(log.Contains("[ERROR] ESC/POS format error for Kitchen: ")) << testing::PrintToString(log.Messages());
}

TEST(RenderEscPos, OversizedBarcodeAndNativeQrAreSkippedAndTheReceiptEnds) {
  struct TCase {
    size_t barcode, qr;
    bool barcodePrinted, qrPrinted;
  } cases[] = {{255, 65532, true, true}, {256, 65533, false, false}};
  for (const TCase& c : cases) {
    TLogCapture log;
    std::string job = R"({"header":{"barcode":{"value":")" + std::string(c.barcode, 'b') +
                      R"("}},"footer":{"qr":{"value":")" + std::string(c.qr, 'q') + R"("}}})";
    std::string bytes = RenderEscPos(job, Settings(40), "P2");
    // Barcode command, length byte 0xFF, the 255 data bytes, then LF.
    std::string barcode = "\x1D\x6B\x49"s + char(0xFF) + std::string(255, 'b') + "\n";
    // Ending with the next QR command's prefix shows that the data was sent whole and the symbol
    // continues directly after it.
    std::string qrStore = "\x1D\x28\x6B\xFF\xFF\x31\x50\x30"s + std::string(65532, 'q') + "\x1D\x28\x6B";
    EXPECT_EQ(bytes.find(barcode) != std::string::npos, c.barcodePrinted) << c.barcode;
    EXPECT_EQ(bytes.find(qrStore) != std::string::npos, c.qrPrinted) << c.qr;
    // The first barcode command must be the expected barcode, and when it is skipped none may
    // appear.
    EXPECT_EQ(bytes.find("\x1D\x6B"s), c.barcodePrinted ? bytes.find(barcode) : std::string::npos);
    // Even with both images skipped, the receipt still ends with feed and cut.
    EXPECT_EQ(bytes.substr(bytes.size() - 7), Feed(3) + CUT);
    EXPECT_EQ(log.Contains("[ERROR] ESC/POS barcode of 256 bytes for P2 skipped: at most 255 bytes fit"),
              !c.barcodePrinted);
    EXPECT_EQ(log.Contains("[ERROR] ESC/POS QR code of 65533 bytes for P2 skipped: at most 65532 bytes fit"),
              !c.qrPrinted);
  }
}

// ------------------------------------------------------------------ soft QR

struct TRaster {
  // rowBytes bytes per row, eight dots per byte with the first dot in the high bit; data holds
  // rowBytes * rows bytes.
  unsigned rowBytes = 0, rows = 0;
  std::string data;
};

// The raster image in a rendered job: header, then the image bytes.
bool FindRaster(const std::string& bytes, TRaster& raster) {
  // The search starts with CENTRE; seven bytes of command are followed by four little-endian size
  // bytes, so the image starts 11 bytes past the match.
  size_t at = bytes.find("\x1B\x61\x01\x1D\x76\x30\x00"s);
  if (at == std::string::npos || at + 11 > bytes.size()) return false;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at + 7;
  raster.rowBytes = p[0] + 256u * p[1];
  raster.rows = p[2] + 256u * p[3];
  size_t size = size_t(raster.rowBytes) * raster.rows;
  // The four extra bytes are the LF and LEFT that must follow the image.
  if (at + 11 + size + 4 > bytes.size()) return false;
  raster.data = bytes.substr(at + 11, size);
  // The image is followed by LF and left-align.
  return bytes.compare(at + 11 + size, 4, "\n" + LEFT) == 0;
}

// The decoded text of a raster drawn as a PBM image: each dot 4 pixels wide,
// with the quiet zone that printed paper gives around it.
std::string DecodeWithZbar(const TRaster& raster, const std::string& folder) {
  const unsigned scale = 4, quiet = 8;
  // Width counts padding bits, and the square side adds a quiet zone on each side: a 21-row raster
  // with 3 bytes per row gives 24 + 16 = 40 dots, or 160 pixels.
  unsigned width = raster.rowBytes * 8, size = (width > raster.rows ? width : raster.rows) + 2 * quiet;
  std::string path = folder + "/qr.pbm";
  {
    std::ofstream pbm(path, std::ios::binary);
    // Plain PBM writes '1' for a dark pixel and '0' for a light one.
    pbm << "P1\n" << size * scale << " " << size * scale << "\n";
    for (unsigned y = 0; y < size * scale; ++y) {
      for (unsigned x = 0; x < size * scale; ++x) {
        unsigned r = y / scale, c = x / scale;
        // A pixel is dark only inside the image area, with its bit taken high bit first as the
        // printer reads it.
        bool dark = r >= quiet && c >= quiet && r - quiet < raster.rows && c - quiet < width &&
                    (static_cast<unsigned char>(raster.data[(r - quiet) * raster.rowBytes + (c - quiet) / 8]) &
                     (0x80u >> ((c - quiet) % 8)));
        pbm << (dark ? '1' : '0');
      }
      pbm << "\n";
    }
  }
  // Stderr is discarded; if zbarimg cannot be started or finds nothing, the result is empty and
  // the comparison fails.
  std::string command = "timeout 60 zbarimg --quiet --raw -Sbinary " + path + " 2>/dev/null";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
  }
  return output;
}

TEST(RenderEscPos, SmallestSoftQrIsTwentyOneDotsSquare) {
  std::string bytes = RenderEscPos(R"({"footer":{"qr":{"value":"https://a.b/1"}}})", Settings(40, "", true), "P");
  TRaster raster;
  ASSERT_TRUE(FindRaster(bytes, raster)) << Hex(bytes);
  // Three bytes per row and 0x15 = 21 rows, so 3 * 21 = 63 image bytes.
  EXPECT_EQ(bytes.substr(bytes.find("\x1D\x76"s), 8), "\x1D\x76\x30\x00\x03\x00\x15\x00"s);
  ASSERT_EQ(raster.data.size(), 63u);
  // Each row's third byte covers dots 17 to 24, and the 24 - 21 = 3 low bits lie past the symbol,
  // so they must stay light.
  for (size_t i = 2; i < raster.data.size(); i += 3) EXPECT_EQ(raster.data[i] & 0x07, 0) << i;
  // The top-left finder pattern's first row: seven dark dots, then light.
  EXPECT_EQ(static_cast<unsigned char>(raster.data[0]) & 0xFF, 0xFE);
}

TEST(RenderEscPos, SoftQrReadsBackAsTheJobText) {
  TTempDir dir;
  std::string longText;
  // The text grows until it holds at least 600 bytes, mixing ASCII and multi-byte UTF-8.
  for (int i = 0; longText.size() < 600; ++i) longText += "item " + std::to_string(i) + " ціна 12,50; ";
  const std::string texts[] = {"https://a.b/1", "Чек № 1234 — дякуємо за покупку!", longText};
  unsigned lastRows = 0;
  for (const std::string& text : texts) {
    std::string job = R"({"footer":{"qr":{"value":")" + text + R"("}}})";
    TRaster raster;
    ASSERT_TRUE(FindRaster(RenderEscPos(job, Settings(40, "", true), "P"), raster));
    // Longer texts must give strictly taller rasters, and each must read back byte for byte.
    EXPECT_GT(raster.rows, lastRows);  // each needs a larger symbol
    lastRows = raster.rows;
    EXPECT_EQ(DecodeWithZbar(raster, dir.Path()), text);
  }
}

TEST(RenderEscPos, SoftQrThatDoesNotFitSendsAnEmptyImage) {
  std::string bytes =
      RenderEscPos(R"({"footer":{"qr":{"value":")" + std::string(3000, 'z') + R"("}}})", Settings(40, "", true), "P");
  // A 3000-byte text gives a raster header with zero sizes and no image bytes, and the receipt
  // still ends with feed and cut.
  EXPECT_NE(bytes.find(CENTRE + "\x1D\x76\x30\x00\x00\x00\x00\x00\n"s + LEFT + Feed(3) + CUT), std::string::npos);
}

}  // namespace

}  // namespace molvan
