// The ESC/POS rendering of a print job.

#include "hardware/deviceprinter_escpos.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "framework/logger.h"
#include "platform/asciitext.h"
#include "platform/format.h"
#include "platform/qrmatrix.h"

namespace molvan {

using namespace std::literals;
using namespace printjob;
using platform::Format;
using platform::TJsonValue;

namespace {

constexpr std::string_view kInit = "\x1B\x40"sv;
constexpr std::string_view kCodeTable = "\x1B\x74"sv;
constexpr std::string_view kCentre = "\x1B\x61\x01"sv;
constexpr std::string_view kLeft = "\x1B\x61\x00"sv;
constexpr std::string_view kBoldOn = "\x1B\x45\x01"sv;
constexpr std::string_view kBoldOff = "\x1B\x45\x00"sv;
constexpr std::string_view kCode128 = "\x1D\x6B\x49"sv;
constexpr std::string_view kRaster = "\x1D\x76\x30\x00"sv;
constexpr std::string_view kQrModuleSize = "\x1D\x28\x6B\x03\x00\x31\x43\x04"sv;
constexpr std::string_view kQrLevelL = "\x1D\x28\x6B\x03\x00\x31\x45\x30"sv;
constexpr std::string_view kQrStore = "\x1D\x28\x6B"sv;
constexpr std::string_view kQrStoreFunction = "\x31\x50\x30"sv;
constexpr std::string_view kQrPrint = "\x1D\x28\x6B\x03\x00\x31\x51\x30"sv;
constexpr std::string_view kFeed = "\x1B\x64"sv;
constexpr std::string_view kCut = "\x1D\x56\x42\x00"sv;

constexpr size_t kMaxBarcodeBytes = 255;
constexpr size_t kMaxNativeQrBytes = 65532;

// Control bytes in job text would reach the printer as commands (opening the
// cash drawer, changing its settings), so text lines never carry them; the
// renderer's own commands are written apart from the text.
std::string StripControls(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) clean.push_back(c);
  return clean;
}

class TEscposWriter {
 public:
  TEscposWriter(std::string& out, int width) : out_(out), width_(width) {}

  void Raw(std::string_view bytes) { out_.append(bytes); }
  void Byte(unsigned value) { out_.push_back(static_cast<char>(value & 0xFF)); }

  // One text line, cut into pieces of the width; centred lines carry the
  // centre command before and left-align after all their pieces.
  void Line(std::string_view text, bool centred = false) {
    std::string clean = StripControls(text);
    if (centred) Raw(kCentre);
    if (width_ < 1 || clean.size() <= size_t(width_)) {
      Raw(clean);
      Raw("\n");
    } else {
      for (size_t pos = 0; pos < clean.size(); pos += size_t(width_)) {
        Raw(std::string_view(clean).substr(pos, size_t(width_)));
        Raw("\n");
      }
    }
    if (centred) Raw(kLeft);
  }

 private:
  std::string& out_;
  int width_;
};

void WriteNativeQr(TEscposWriter& w, const std::string& text) {
  size_t stored = text.size() + 3;
  w.Raw(kCentre);
  w.Raw(kQrModuleSize);
  w.Raw(kQrLevelL);
  w.Raw(kQrStore);
  w.Byte(unsigned(stored % 256));
  w.Byte(unsigned(stored / 256));
  w.Raw(kQrStoreFunction);
  w.Raw(text);
  w.Raw(kQrPrint);
  w.Raw("\n");
  w.Raw(kLeft);
}

// One printer dot per module, the leftmost module of each byte in its most
// significant bit; no quiet zone and no scaling.
void WriteSoftQr(TEscposWriter& w, const std::string& text) {
  platform::TQrMatrix matrix = platform::EncodeQrMatrix(text);
  unsigned rowBytes = unsigned(matrix.Width + 7) / 8;
  unsigned rows = unsigned(matrix.Rows);
  w.Raw(kCentre);
  w.Raw(kRaster);
  w.Byte(rowBytes % 256);
  w.Byte(rowBytes / 256);
  w.Byte(rows % 256);
  w.Byte(rows / 256);
  for (int r = 0; r < matrix.Rows; ++r)
    for (unsigned b = 0; b < rowBytes; ++b) {
      unsigned byte = 0;
      for (int j = 0; j < 8; ++j)
        if (matrix.IsDark(r, int(8 * b) + j)) byte |= 0x80u >> j;
      w.Byte(byte);
    }
  w.Raw("\n");
  w.Raw(kLeft);
}

}  // namespace

std::string RenderEscPos(const std::string& job, const TEscposSettings& settings, const std::string& workerName) {
  std::string out;
  TEscposWriter w(out, settings.Width);
  try {
    w.Raw(kInit);
    if (!settings.CodePage.empty()) {
      w.Raw(kCodeTable);
      w.Byte(unsigned(platform::DecimalIntDef(settings.CodePage, 0)));
    }
    TJobDocument doc;
    if (!ReadJob(job, doc)) return out;

    ForEachHeaderLine(doc, [&](const std::string& line, bool title) {
      if (title) w.Raw(kBoldOn);
      w.Line(line, true);
      if (title) w.Raw(kBoldOff);
    });
    const std::string separator(size_t(std::max(settings.Width, 0)), '-');
    w.Line(separator);
    if (const TJsonValue* content = doc.Content) {
      for (size_t i = 0; i < content->Count(); ++i) {
        const TJsonValue* item = &ItemObject(*content, i, "content");
        if (!doc.Receipt) {
          w.Line(Format("%s: %s", {ReadString(item, "name"), ReadString(item, "value")}));
          continue;
        }
        w.Line(Format("%d. %s", {i + 1, ReadString(item, "name")}));
        // Measured without control bytes, as printed, so the amounts end at
        // the right margin.
        std::string code = StripControls(ReadString(item, "code"));
        std::string right = AmountLine(item, StripControls(ReadString(item, "amount")));
        int64_t gap = int64_t(settings.Width) - int64_t(code.size()) - int64_t(right.size());
        w.Line(code + std::string(size_t(std::max<int64_t>(gap, 1)), ' ') + right);
      }
    }
    w.Line(separator);

    if (doc.Footer != nullptr) {
      ForEachFooterLine(doc, [&](const std::string& line, bool total) {
        if (total) w.Raw(kBoldOn);
        w.Line(line);
        if (total) w.Raw(kBoldOff);
      });
      std::string text;
      if (NestedValueText(doc.Header, "barcode", "\"header\".\"barcode\".\"value\"", text)) {
        // The length travels in one byte: a longer text would wrap it and
        // its remaining bytes would run as printer commands.
        if (text.size() > kMaxBarcodeBytes) {
          AppLogger->LogFmt(llError, "ESC/POS barcode of %u bytes for %s skipped: at most %u bytes fit",
                            {text.size(), workerName, kMaxBarcodeBytes});
        } else {
          w.Raw(kCentre);
          w.Raw(kCode128);
          w.Byte(unsigned(text.size()));
          w.Raw(text);
          w.Raw("\n");
          w.Raw(kLeft);
        }
      }
      if (NestedValueText(doc.Footer, "qr", "\"footer\".\"qr\".\"value\"", text)) {
        if (settings.SoftRender) {
          WriteSoftQr(w, text);
        } else if (text.size() > kMaxNativeQrBytes) {
          AppLogger->LogFmt(llError, "ESC/POS QR code of %u bytes for %s skipped: at most %u bytes fit",
                            {text.size(), workerName, kMaxNativeQrBytes});
        } else {
          WriteNativeQr(w, text);
        }
      }
    }
    w.Raw(kFeed);
    w.Byte(unsigned(settings.FeedLines));
    w.Raw(kCut);
  } catch (const std::exception& e) {
    AppLogger->LogFmt(llError, "ESC/POS format error for %s: %s", {workerName, e.what()});
  }
  return out;
}

}  // namespace molvan
