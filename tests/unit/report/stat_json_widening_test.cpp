// The stat object on a 32-bit target: every field keeps its full value and its sign when it is
// widened to the writer call. These tests run unchanged on the 64-bit host and on the 32-bit ARM
// build under qemu-arm, where time_t, long and nlink_t are 32 bits and only 64-bit file offsets
// give struct stat its 64-bit inode, size and block fields.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "fs/scoped_fd.h"
#include "report/stat_json.h"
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

// The raw text of one member's value in a compact object, e.g. "-1" for "...,\"atime_sec\":-1,...".
std::string memberText(const std::string& json, const std::string& key) {
  const std::string marker = "\"" + key + "\":";
  const std::size_t start = json.find(marker);
  if (start == std::string::npos) {
    return "<missing " + key + ">";
  }
  const std::size_t valueStart = start + marker.size();
  return json.substr(valueStart, json.find_first_of(",}", valueStart) - valueStart);
}

TEST(StatLayout, InodeSizeAndBlockFieldsAreSixtyFourBitAndTheThirtyTwoBitLayoutIsTheDevices) {
  struct stat st {};
  EXPECT_EQ(sizeof st.st_ino, 8u);
  EXPECT_EQ(sizeof st.st_size, 8u);
  EXPECT_EQ(sizeof st.st_blocks, 8u);
  if (sizeof(void*) == 4) {
    // The report's "native_stat_bytes" on the device is 104: the same layout as 32-bit ARM's
    // struct stat64, which a 32-bit glibc build only uses with 64-bit file offsets.
    EXPECT_EQ(sizeof(struct stat), 104u);
  }
}

TEST(StatJsonWidening, FieldsNarrowerThanTheirWriterCallKeepValueAndSign) {
  struct stat st {};
  st.st_nlink = static_cast<nlink_t>(UINT32_C(0xffffffff));  // the whole 32-bit nlink_t, not -1
  st.st_size = INT64_C(0x7fffffffffffffff);
  st.st_blocks = static_cast<blkcnt_t>(INT64_C(0x100000001));  // above 32 bits
  st.st_atim = {static_cast<time_t>(INT32_MIN), 0};            // the earliest 32-bit time, 1901
  st.st_mtim = {static_cast<time_t>(INT32_MAX), 999999999};    // the last one, 2038
  st.st_ctim = {-1, 1};
  const std::string json = statJson(st);

  struct Case {
    const char* key;
    const char* text;
  };
  const Case cases[] = {
      {"nlink", "4294967295"},     {"size", "9223372036854775807"},
      {"blocks", "4294967297"},    {"atime_sec", "-2147483648"},
      {"atime_nsec", "0"},         {"mtime_sec", "2147483647"},
      {"mtime_nsec", "999999999"}, {"ctime_sec", "-1"},
      {"ctime_nsec", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(memberText(json, c.key), c.text) << json;
  }
}

// Real files, so that the value passes through the C library's fstat of this build: without
// 64-bit file offsets a 32-bit fstat refuses a file past 2 GiB with EOVERFLOW, and a narrowing
// cast anywhere on the way turns 4 GiB plus 40 MiB into a size below the snapshot's bound.
TEST(StatJsonWidening, RealFileSizesAroundTheBoundsAndPastThirtyTwoBitsAreReportedWhole) {
  if (sizeof(off_t) < 8) {
    GTEST_SKIP() << "off_t is 4 bytes in this build; ftruncate cannot make these sizes";
  }
  struct Case {
    std::int64_t size;
    const char* text;
  };
  const Case cases[] = {
      {INT64_C(41943039), "41943039"},     {INT64_C(41943040), "41943040"},
      {INT64_C(2147483647), "2147483647"}, {INT64_C(2147483648), "2147483648"},
      {INT64_C(4294967295), "4294967295"}, {INT64_C(4294967296) + 41943039, "4336910335"},
  };
  TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = tmp.join(std::string("sparse-") + c.text);
    ScopedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid()) << errno;
    if (::ftruncate(fd.get(), static_cast<off_t>(c.size)) != 0) {
      const int truncateErrno = errno;
      if (truncateErrno == EFBIG) {
        GTEST_SKIP() << "the file system of " << tmp.path() << " cannot hold a file of " << c.text << " bytes";
      }
      FAIL() << "ftruncate: errno " << truncateErrno;
    }
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0) << "errno " << errno;
    EXPECT_EQ(memberText(statJson(st), "size"), c.text);
  }
}

}  // namespace
}  // namespace ota
