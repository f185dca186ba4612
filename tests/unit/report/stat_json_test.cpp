/*
 * Checks that writeStat emits the seventeen stat members in a fixed order, at full width and with
 * the right sign, both for a hand-filled struct stat and for real files. mode keeps only the
 * permission and special bits (st_mode & 07777), while native_mode is st_mode unchanged, file type
 * included.
 */
#include "report/stat_json.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "temp_dir.h"

namespace ota {
namespace {

using testing::TempDir;

std::string statJson(const struct stat& st) {
  ota::JsonBuffer buffer;
  JsonWriter writer(buffer);
  writeStat(writer, st);
  return buffer.GetString();
}

TEST(WriteStat, WritesTheSeventeenKeysInOrderWithoutTruncationOrSignErrors) {
  struct stat st {};
  st.st_dev = static_cast<dev_t>(UINT64_C(0xffffffffffffffff));
  // Prints as 9223372036854775809, which shows the inode is written unsigned rather than as a
  // negative int64.
  st.st_ino = static_cast<ino_t>(UINT64_C(0x8000000000000001));  // above the signed 64-bit range
  st.st_uid = static_cast<uid_t>(0xfffffffe);                    // above the signed 32-bit range
  st.st_gid = 1000;
  st.st_mode = S_IFREG | 04755;
  st.st_nlink = 1;
  st.st_size = 41943039;
  st.st_rdev = 0;
  st.st_blocks = 8;
  st.st_blksize = 4096;
  // Negative seconds must come out signed, so that times before 1970 survive.
  st.st_atim = {-1, 999999999};
  st.st_mtim = {-86400, 5};
  st.st_ctim = {1700000000, 123456789};
  EXPECT_EQ(statJson(st),
            "{\"dev\":18446744073709551615,\"inode\":9223372036854775809,\"uid\":4294967294,\"gid\":1000,"
            "\"mode\":2541,\"native_mode\":35309,\"nlink\":1,\"size\":41943039,\"rdev\":0,\"blocks\":8,"
            "\"blksize\":4096,\"atime_sec\":-1,\"atime_nsec\":999999999,\"mtime_sec\":-86400,\"mtime_nsec\":5,"
            "\"ctime_sec\":1700000000,\"ctime_nsec\":123456789}");
}

TEST(WriteStat, ModeKeepsSpecialBitsWithoutTypeWhileNativeModeKeepsEverything) {
  struct Case {
    mode_t mode;
    std::string expected;
  };
  // For example, S_IFREG | 04755 gives 2541 (04755) for mode and 35309 (0104755) for native_mode.
  // The sticky row gives 1023 (01777).
  const Case cases[] = {
      {S_IFREG | 04755, "\"mode\":2541,\"native_mode\":35309,"},
      {S_IFDIR | 0700, "\"mode\":448,\"native_mode\":16832,"},
      {S_IFDIR | 01777, "\"mode\":1023,\"native_mode\":17407,"},
      {S_IFREG | 02750, "\"mode\":1512,\"native_mode\":34280,"},
  };
  for (const Case& c : cases) {
    // Labels each row by its mode in octal.
    SCOPED_TRACE(::testing::Message() << std::oct << c.mode);
    struct stat st {};
    st.st_mode = c.mode;
    EXPECT_NE(statJson(st).find(c.expected), std::string::npos) << statJson(st);
  }
}

TEST(WriteStat, RealSetuidFileAndPrivateDirectoryAndPre1970Time) {
  TempDir tmp;
  const std::string file = tmp.join("tool");
  testing::writeFile(file, "x", 04755);
  // chmod sets the special bits explicitly, whatever mode writeFile ended up applying.
  ASSERT_EQ(::chmod(file.c_str(), 04755), 0);
  // times[0] is the access time and times[1] the modification time, both before 1970.
  const timespec times[2] = {{-2, 0}, {-86400, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  const std::string dir = tmp.join("private");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);

  struct stat fileStat {};
  struct stat dirStat {};
  ASSERT_EQ(::lstat(file.c_str(), &fileStat), 0);
  ASSERT_EQ(::lstat(dir.c_str(), &dirStat), 0);
  // Skips when the file system did not keep the negative time, since the expected text would not
  // match.
  if (fileStat.st_mtim.tv_sec != -86400) {
    GTEST_SKIP() << "this file system does not store times before 1970";
  }
  const std::string fileJson = statJson(fileStat);
  EXPECT_NE(fileJson.find("\"mode\":2541,\"native_mode\":35309,"), std::string::npos) << fileJson;
  EXPECT_NE(fileJson.find("\"atime_sec\":-2,\"atime_nsec\":0,\"mtime_sec\":-86400,\"mtime_nsec\":5,"),
            std::string::npos)
      << fileJson;
  const std::string dirJson = statJson(dirStat);
  EXPECT_NE(dirJson.find("\"mode\":448,\"native_mode\":16832,"), std::string::npos) << dirJson;
}

}  // namespace
}  // namespace ota
