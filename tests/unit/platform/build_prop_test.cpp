/*
 * Tests the line rules of findBuildProperty, the file checks of readBuildPropFile and
 * readSystemProperty on a host without /system/build.prop.
 */
#include "platform/build_prop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/system_property.h"
#include "syscall_faults.h"
#include "temp_dir.h"

namespace ota {
namespace {

using testing::FaultScope;
using testing::Sys;
using testing::TempDir;

TEST(BuildProp, FindsTheValueTheDeviceWouldHoldAfterLoadingTheFile) {
  // Values of 91 bytes are kept and of 92 bytes treated as unset, as the rows below check.
  const std::string v91(91, 'v');
  const std::string v92(92, 'v');
  struct Case {
    const char* name;
    std::string text;
    const char* property;
    std::string expected;
  };
  // Keys starting with "ro." keep their first accepted definition and other keys their last; an
  // over-long definition is skipped as if absent.
  const std::vector<Case> cases = {
      {"plain line without final line feed", "ro.product.model=ABC", "ro.product.model", "ABC"},
      {"missing key", "ro.product.name=ABC\n", "ro.product.model", ""},
      {"longer key with the name as prefix", "ro.product.model.extra=X\nro.product=Y\n", "ro.product.model", ""},
      {"comments, also indented", "#ro.a=1\n  \t# ro.a=2\nro.a=3\n", "ro.a", "3"},
      {"white space around key and value", " \t ro.a \t=\t v a l \t\n", "ro.a", "v a l"},
      {"form feed and vertical tab are white space too", "\f\vro.a\f=\v1\f\v\n", "ro.a", "1"},
      {"CRLF line ends read like LF", "ro.build.version.sdk=19\r\nro.b=x\r\n", "ro.build.version.sdk", "19"},
      {"a hash inside a value is text", "ro.a=1 # two\n", "ro.a", "1 # two"},
      {"split at the first equals sign", "ro.a=b=c\n", "ro.a", "b=c"},
      {"line without equals sign skipped", "ro.a\nro.a=1\n", "ro.a", "1"},
      {"empty value", "ro.a=\n", "ro.a", ""},
      {"first ro. definition wins", "ro.a=1\nro.a=2\n", "ro.a", "1"},
      {"an empty first ro. definition still wins", "ro.a=\nro.a=2\n", "ro.a", ""},
      {"last definition of another key wins", "persist.a=1\npersist.a=2\n", "persist.a", "2"},
      {"ro without the dot is not read-only", "rox=1\nrox=2\n", "rox", "2"},
      {"91-byte value accepted", "ro.a=" + v91 + "\n", "ro.a", v91},
      {"92-byte value counts as unset", "ro.a=" + v92 + "\n", "ro.a", ""},
      {"a refused ro. definition does not block a later one", "ro.a=" + v92 + "\nro.a=2\n", "ro.a", "2"},
      {"a refused later definition keeps the earlier value", "a=1\na=" + v92 + "\n", "a", "1"},
      {"length counted after trimming", "ro.a=  " + v91 + "  \n", "ro.a", v91},
      {"empty name never matches", "=x\n", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(findBuildProperty(c.text, c.property), c.expected);
  }
}

TEST(BuildPropFile, ReadsOnlyABoundedRegularFileNotReachedThroughALink) {
  TempDir dir;
  // A file of exactly kMaxBuildPropBytes is read whole, one more byte and nothing is returned.
  const std::string limit(kMaxBuildPropBytes, 'p');
  testing::writeFile(dir.join("build.prop"), "ro.a=1\n");
  testing::writeFile(dir.join("at-limit"), limit);
  testing::writeFile(dir.join("over-limit"), limit + "p");
  ASSERT_EQ(::symlink(dir.join("build.prop").c_str(), dir.join("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.join("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.join("directory").c_str(), 0700), 0);

  struct Case {
    const char* name;
    std::string path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"regular file", dir.join("build.prop"), "ro.a=1\n"},
      {"exactly the size limit", dir.join("at-limit"), limit},
      {"one byte over the limit", dir.join("over-limit"), ""},
      {"missing", dir.join("missing"), ""},
      {"symbolic link to a good file", dir.join("link"), ""},
      {"FIFO without a writer (must not block)", dir.join("fifo"), ""},
      {"directory", dir.join("directory"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readBuildPropFile(c.path.c_str()), c.expected);
  }
}

TEST(BuildPropFile, RetriesInterruptedReadsAndTreatsOtherReadErrorsAsUnreadable) {
  TempDir dir;
  const std::string content = "ro.a=1\n" + std::string(10000, '#');
  testing::writeFile(dir.join("build.prop"), content);
  {
    SCOPED_TRACE("EINTR twice");
    FaultScope scope;
    // Interrupted calls 1 and 3 are retried, so the full content still comes back.
    scope.failAt(Sys::Read, 1, EINTR).failAt(Sys::Read, 3, EINTR);
    EXPECT_EQ(readBuildPropFile(dir.join("build.prop").c_str()), content);
  }
  {
    SCOPED_TRACE("EIO after the first chunk");
    FaultScope scope;
    // A failure on the second read call returns empty text, never the part already read.
    scope.failAt(Sys::Read, 2, EIO);
    EXPECT_EQ(readBuildPropFile(dir.join("build.prop").c_str()), "");
  }
}

TEST(SystemProperty, HostWithoutBuildPropHasEveryPropertyUnsetAndErrnoUntouched) {
  struct stat st {};
  // The test needs a host where the file is absent, so it skips where one exists.
  if (::lstat("/system/build.prop", &st) == 0) {
    GTEST_SKIP() << "this host has a /system/build.prop";
  }
  // ENOTTY is primed so any errno change by readSystemProperty shows up.
  errno = ENOTTY;
  EXPECT_EQ(readSystemProperty("ro.build.version.sdk"), "");
  EXPECT_EQ(errno, ENOTTY);
}

}  // namespace
}  // namespace ota
