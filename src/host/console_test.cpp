/*
 * Compares whole progress lines, spaces included, for names shorter and longer than the 40-byte
 * field.
 */
#include "host/console.h"

#include <gtest/gtest.h>

namespace morvell {
namespace {

TEST(FormatProgressTest, PadsTheNameToFortyBytesNeverCuts) {
  // Six name bytes leave 40 - 6 = 34 spaces of padding.
  EXPECT_EQ(format_progress(4, 10, "000123", 4),
            "4/10 000123" + std::string(34, ' ') + " split to 4 images");
  EXPECT_EQ(format_progress(1, 1, "000123", 0),
            "1/1 000123" + std::string(34, ' ') + " split to 0 images");
  // At 45 bytes the name gets no padding, only the space that begins " split to".
  const std::string long_name(45, 'n');
  EXPECT_EQ(format_progress(2, 3, long_name, 12),
            "2/3 " + long_name + " split to 12 images");
  // Width counts bytes: two 2-byte characters take four columns.
  EXPECT_EQ(
      format_progress(1, 1, "\xc3\xa9\xc3\xa9", 1),
      "1/1 \xc3\xa9\xc3\xa9" + std::string(36, ' ') + " split to 1 images");
}

}  // namespace
}  // namespace morvell
