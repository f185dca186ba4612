/*
 * Checks sha256Hex against known digests, including data with a zero byte inside.
 */
#include "inspect/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace ota {
namespace {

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
    // Traced by size, not content, because the data may hold unprintable bytes.
    SCOPED_TRACE(::testing::Message() << c.data.size() << " bytes");
    EXPECT_EQ(sha256Hex(c.data), c.digest);
  }
}

}  // namespace
}  // namespace ota
