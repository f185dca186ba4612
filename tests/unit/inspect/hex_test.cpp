/*
 * Checks that toLowerHex turns a byte buffer into two lowercase hex digits per byte, high nibble
 * first.
 */
#include "inspect/hex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ota {
namespace {

TEST(ToLowerHex, WritesTwoLowercaseDigitsPerByteHighNibbleFirst) {
  struct Case {
    std::vector<unsigned char> bytes;
    std::string text;
  };
  const Case cases[] = {
      {{}, ""},
      {{0x00}, "00"},
      {{0xff}, "ff"},
      {{0x0f, 0xf0}, "0ff0"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, "0123456789abcdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The 0x0f, 0xf0 row gives "0ff0", showing leading zeros are kept and the high nibble comes
    // first.
    EXPECT_EQ(toLowerHex(c.bytes.data(), c.bytes.size()), c.text);
  }
}

}  // namespace
}  // namespace ota
