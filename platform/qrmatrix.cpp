#include "platform/qrmatrix.h"

#include <zint.h>

#include <memory>

namespace platform {

namespace {

struct TSymbolDeleter {
  void operator()(zint_symbol* symbol) const { ZBarcode_Delete(symbol); }
};

// zint packs each row of encoded_data eight modules to a byte, the leftmost
// module in the least significant bit.
bool ModuleSet(const zint_symbol& symbol, int row, int column) {
  return ((symbol.encoded_data[row][column >> 3] >> (column & 7)) & 1) != 0;
}

constexpr int kLevelM = 2;

}  // namespace

TQrMatrix EncodeQrMatrix(std::string_view data) {
  TQrMatrix matrix;
  // The largest symbol holds under 3 KiB at level M; longer data cannot fit.
  if (data.empty() || data.size() > 65536) return matrix;
  std::unique_ptr<zint_symbol, TSymbolDeleter> symbol(ZBarcode_Create());
  if (!symbol) return matrix;
  symbol->symbology = BARCODE_QRCODE;
  symbol->input_mode = DATA_MODE;
  symbol->option_1 = kLevelM;
  symbol->option_2 = 0;
  symbol->option_3 = 0;
  symbol->eci = 0;
  int rc = ZBarcode_Encode(symbol.get(), reinterpret_cast<const unsigned char*>(data.data()),
                           static_cast<int>(data.size()));
  if (rc >= ZINT_ERROR || symbol->rows <= 0 || symbol->width <= 0) return matrix;
  matrix.Width = symbol->width;
  matrix.Rows = symbol->rows;
  matrix.Dark.resize(size_t(matrix.Rows) * matrix.Width);
  for (int r = 0; r < matrix.Rows; ++r)
    for (int c = 0; c < matrix.Width; ++c) matrix.Dark[size_t(r) * matrix.Width + c] = ModuleSet(*symbol, r, c);
  return matrix;
}

}  // namespace platform
