#include "inspect/hex.h"
#include "inspect/sha256.h"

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
    EXPECT_EQ(toLowerHex(c.bytes.data(), c.bytes.size()), c.text);
  }
}

TEST(Sha256Hex, DigestsEveryByteIncludingEmbeddedZeros) {
  struct Case {
    std::string data;
    std::string digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string("abc\0", 4), "dc1114cd074914bd872cc1f9a23ec910ea2203bc79779ab2e17da25782a624fc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.data.size() << " bytes");
    EXPECT_EQ(sha256Hex(c.data), c.digest);
  }
}

}  // namespace
}  // namespace ota
