/*
 * Tests isSafeSystemBinPath against a table of paths, each marked accepted or refused, and checks
 * that the call never changes errno. The table requires the "/system/bin/" prefix and at least one
 * name after it, refuses empty, "." and ".." components and a trailing slash, and caps the whole
 * path at 512 bytes. Names made of ASCII letters, digits, '_', '.' and '-' pass, including ones
 * that start with a dot or are three dots. Spaces, other punctuation, NUL, bytes from 0x80 up and
 * line feeds are refused.
 */
#include "fs/system_bin_path.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace ota {
namespace {

struct PathCase {
  std::string path;
  bool safe;
};

// A path of exactly `length` bytes: the prefix followed by one long valid name.
std::string pathOfLength(std::size_t length) { return "/system/bin/" + std::string(length - 12, 'a'); }

TEST(IsSafeSystemBinPath, AcceptsOnlyPlainNormalisedNamesBelowSystemBin) {
  const PathCase cases[] = {
      {"/system/bin/sh", true},
      {"/system/bin/tool-v2_x.bin", true},
      {"/system/bin/a/b", true},
      {"/system/bin/x", true},
      {"/system/bin/...", true},
      {"/system/bin/.hidden", true},
      {"/system/bin/a/.../b", true},
      {"/system/bin/AZaz09_.-", true},
      {pathOfLength(512), true},
      {pathOfLength(513), false},
      {"/system/bin/", false},
      {"/system/bin", false},
      {"", false},
      {"/system/bin/./sh", false},
      {"/system/bin/.", false},
      {"/system/bin/../xbin/su", false},
      {"/system/bin/a/..", false},
      {"/system/bin//sh", false},
      {"/system/bin/a//b", false},
      {"/system/bin/sh/", false},
      {"/System/bin/sh", false},
      {"/system/xbin/su", false},
      {"system/bin/sh", false},
      {"//system/bin/sh", false},
      {"/system/bin/s h", false},
      {"/system/bin/s+h", false},
      {"/system/bin/s~h", false},
      {"/system/bin/s:h", false},
      {"/system/bin/s\\h", false},
      {std::string("/system/bin/s\0h", 15), false},
      {"/system/bin/s\x80h", false},
      {"/system/bin/s\xc3\xa9h", false},
      {"/system/bin/s\xffh", false},
      {"/system/bin/a/b\n", false},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "path \"" << c.path << "\" (" << c.path.size() << " bytes)");
    // EXDEV is preset and must survive the call whether the path is accepted or refused.
    errno = EXDEV;
    EXPECT_EQ(isSafeSystemBinPath(c.path), c.safe);
    EXPECT_EQ(errno, EXDEV);
  }
}

TEST(IsSafeSystemBinPath, LengthLimitCountsTheWholePathIncludingNestedComponents) {
  // 512 bytes split over two components is still within the limit; one byte more is not.
  std::string nested = "/system/bin/" + std::string(200, 'a') + "/";
  nested += std::string(512 - nested.size(), 'b');
  ASSERT_EQ(nested.size(), 512u);
  EXPECT_TRUE(isSafeSystemBinPath(nested));
  // One more byte makes 513, which is over the limit even though neither component on its own is
  // near it.
  EXPECT_FALSE(isSafeSystemBinPath(nested + "b"));
}

}  // namespace
}  // namespace ota
