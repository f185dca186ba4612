/*
 * Checks the JSON object that writeSnapshot builds from a FileSnapshot: the path, the stat object,
 * the file digest, then a security_selinux object with the label's length, errno and digest.
 * Hand-built snapshots fix every byte of the expected text. One test inspects a real unlabelled
 * file and compares its stat member with writeStat's own output for the same stat.
 */
#include "report/snapshot_json.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <cerrno>
#include <string>

#include "report/stat_json.h"
#include "temp_dir.h"

namespace ota {
namespace {

using testing::TempDir;

std::string snapshotJson(const FileSnapshot& snapshot) {
  ota::JsonBuffer buffer;
  JsonWriter writer(buffer);
  writeSnapshot(writer, snapshot);
  return buffer.GetString();
}

// Expected as the digest of every snapshot here, including the one made from the one-byte file
// that the last test inspects.
constexpr char kDigest[] = "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881";

FileSnapshot handBuiltSnapshot() {
  FileSnapshot snapshot;
  // The quote and the 0x01 byte check that the path is escaped like any other string member.
  snapshot.path = "/system/bin/a\"b\x01";
  snapshot.sha256 = kDigest;
  snapshot.stat.st_mode = S_IFREG | 0755;
  snapshot.stat.st_nlink = 1;
  snapshot.stat.st_size = 1;
  // Never written: a value here must not show up anywhere in the object.
  snapshot.statAfter.st_size = 777777;
  return snapshot;
}

// The stat object for the hand-built stat. mode 493 is 0755 without the file type, native_mode
// 33261 is S_IFREG | 0755, and every field that was not set prints as 0.
constexpr char kStatText[] =
    "{\"dev\":0,\"inode\":0,\"uid\":0,\"gid\":0,\"mode\":493,\"native_mode\":33261,\"nlink\":1,\"size\":1,"
    "\"rdev\":0,\"blocks\":0,\"blksize\":0,\"atime_sec\":0,\"atime_nsec\":0,\"mtime_sec\":0,\"mtime_nsec\":0,"
    "\"ctime_sec\":0,\"ctime_nsec\":0}";

TEST(WriteSnapshot, UnreadableLabelShowsLengthMinusOneItsErrnoAndAnEmptyDigest) {
  FileSnapshot snapshot = handBuiltSnapshot();
  // A length of -1 marks the label as unread. The expected errno 61 is ENODATA's value on Linux,
  // and the label digest is then written empty.
  snapshot.selinuxLength = -1;
  snapshot.selinuxErrno = ENODATA;
  EXPECT_EQ(snapshotJson(snapshot), std::string("{\"path\":\"/system/bin/a\\\"b\\u0001\",\"stat\":") + kStatText +
                                        ",\"sha256\":\"" + kDigest +
                                        "\",\"security_selinux\":{\"length\":-1,\"errno\":61,\"sha256\":\"\"}}");
}

TEST(WriteSnapshot, ReadLabelShowsItsLengthAndDigest) {
  FileSnapshot snapshot = handBuiltSnapshot();
  snapshot.selinuxLength = 26;
  snapshot.selinuxErrno = 0;
  snapshot.selinuxSha256 = "09aa80e98ceb6f4015ce93c916db5b8c834bbc7fe4e30d154e3c6c9b6a950691";
  const std::string json = snapshotJson(snapshot);
  const std::string tail =
      ",\"security_selinux\":{\"length\":26,\"errno\":0,"
      "\"sha256\":\"09aa80e98ceb6f4015ce93c916db5b8c834bbc7fe4e30d154e3c6c9b6a950691\"}}";
  // Asserted first: if json were shorter than tail, the substr start would wrap to a huge value
  // and throw.
  ASSERT_GE(json.size(), tail.size());
  EXPECT_EQ(json.substr(json.size() - tail.size()), tail);
}

TEST(WriteSnapshot, InspectedFileWithoutLabelMatchesItsStatObject) {
  TempDir tmp;
  const std::string path = tmp.join("alertmanager");
  testing::writeFile(path, "x", 0755);
  errno = 0;
  // Skips when the file has a label (result >= 0) or the call fails with something other than
  // ENODATA, such as on a file system without extended attributes.
  if (::getxattr(path.c_str(), "security.selinux", nullptr, 0) >= 0 || errno != ENODATA) {
    GTEST_SKIP() << "files on this file system carry a label or no extended attributes";
  }
  const FileSnapshot snapshot = inspectFile(path);
  ota::JsonBuffer statBuffer;
  JsonWriter statWriter(statBuffer);
  // The expected stat text is built from the snapshot's own stat, so the test does not depend on
  // the file's inode, owner or times.
  writeStat(statWriter, snapshot.stat);
  EXPECT_EQ(snapshotJson(snapshot), "{\"path\":\"" + path + "\",\"stat\":" + statBuffer.GetString() + ",\"sha256\":\"" +
                                        kDigest +
                                        "\",\"security_selinux\":{\"length\":-1,\"errno\":61,\"sha256\":\"\"}}");
}

}  // namespace
}  // namespace ota
