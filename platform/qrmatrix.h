#pragma once
// QR Code symbols as module matrices, encoded with zint.
//
// The input is taken as raw bytes: no character-set conversion and no ECI, so
// a UTF-8 text arrives in the symbol byte for byte. The error-correction level
// is M and zint picks the smallest version that holds the data. The matrix has
// no quiet zone; the caller adds one if its medium needs it.

#include <cstdint>
#include <string_view>
#include <vector>

namespace platform {

struct TQrMatrix {
  int Width = 0;  // modules per row
  int Rows = 0;
  std::vector<uint8_t> Dark;  // Rows * Width entries, row by row; 1 = dark

  bool IsDark(int row, int column) const {
    return row >= 0 && row < Rows && column >= 0 && column < Width && Dark[size_t(row) * Width + column] != 0;
  }
};

// The symbol of the data, or an empty matrix (0 x 0) when the data does not
// fit a QR Code at level M. Thread-safe.
TQrMatrix EncodeQrMatrix(std::string_view data);

}  // namespace platform
