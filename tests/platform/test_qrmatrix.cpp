#include "platform/qrmatrix.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The 7 x 7 finder pattern: dark ring, light ring, dark 3 x 3 core.
bool FinderAt(const platform::TQrMatrix& m, int top, int left) {
  for (int r = 0; r < 7; ++r)
    for (int c = 0; c < 7; ++c) {
      bool ring = r == 0 || r == 6 || c == 0 || c == 6;
      bool core = r >= 2 && r <= 4 && c >= 2 && c <= 4;
      if (m.IsDark(top + r, left + c) != (ring || core)) return false;
    }
  return true;
}

TEST(QrMatrix, SmallestVersionCarriesFinderPatternsInThreeCorners) {
  platform::TQrMatrix m = platform::EncodeQrMatrix("https://a.b/1");
  ASSERT_EQ(m.Width, 21);
  ASSERT_EQ(m.Rows, 21);
  EXPECT_TRUE(FinderAt(m, 0, 0));
  EXPECT_TRUE(FinderAt(m, 0, 14));
  EXPECT_TRUE(FinderAt(m, 14, 0));
  // The separator beside each finder is light; the bottom-right corner has none.
  EXPECT_FALSE(m.IsDark(0, 7));
  EXPECT_FALSE(m.IsDark(7, 0));
  EXPECT_FALSE(m.IsDark(-1, 0));
  EXPECT_FALSE(m.IsDark(0, 21));
}

TEST(QrMatrix, VersionGrowsWithTheDataAndTooMuchGivesNoSymbol) {
  struct TCase {
    size_t length;
    int size;  // 0: does not fit
  } cases[] = {
      {14, 21},    // version 1 at level M holds 14 bytes
      {15, 25},    // one more needs version 2
      {200, 57},   // version 10
      {2331, 177}, // the largest symbol at level M
      {2332, 0},
  };
  for (const TCase& c : cases) {
    platform::TQrMatrix m = platform::EncodeQrMatrix(std::string(c.length, '\xA7'));
    EXPECT_EQ(m.Width, c.size) << c.length;
    EXPECT_EQ(m.Rows, c.size) << c.length;
    EXPECT_EQ(m.Dark.size(), size_t(c.size) * c.size) << c.length;
  }
  EXPECT_EQ(platform::EncodeQrMatrix("").Width, 0);
}

}  // namespace
