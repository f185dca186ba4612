#include "report/stat_json.h"

#include <cstdint>

namespace ota {

// Every field is widened through an explicit cast to the writer call's type: on the 32-bit
// ARM target the time fields are 32-bit signed (a pre-1970 time must stay negative), while
// st_dev, st_ino and st_blksize are unsigned and must not be sign-extended.
void writeStat(JsonWriter& writer, const struct stat& st) {
  writer.StartObject();
  writer.Key("dev");
  writer.Uint64(static_cast<std::uint64_t>(st.st_dev));
  writer.Key("inode");
  writer.Uint64(static_cast<std::uint64_t>(st.st_ino));
  writer.Key("uid");
  writer.Uint(static_cast<unsigned>(st.st_uid));
  writer.Key("gid");
  writer.Uint(static_cast<unsigned>(st.st_gid));
  writer.Key("mode");
  writer.Uint(static_cast<unsigned>(st.st_mode & 07777));
  writer.Key("native_mode");
  writer.Uint(static_cast<unsigned>(st.st_mode));
  writer.Key("nlink");
  writer.Uint64(static_cast<std::uint64_t>(st.st_nlink));
  writer.Key("size");
  writer.Int64(static_cast<std::int64_t>(st.st_size));
  writer.Key("rdev");
  writer.Uint64(static_cast<std::uint64_t>(st.st_rdev));
  writer.Key("blocks");
  writer.Int64(static_cast<std::int64_t>(st.st_blocks));
  writer.Key("blksize");
  writer.Int64(static_cast<std::int64_t>(st.st_blksize));
  writer.Key("atime_sec");
  writer.Int64(static_cast<std::int64_t>(st.st_atim.tv_sec));
  writer.Key("atime_nsec");
  writer.Int64(static_cast<std::int64_t>(st.st_atim.tv_nsec));
  writer.Key("mtime_sec");
  writer.Int64(static_cast<std::int64_t>(st.st_mtim.tv_sec));
  writer.Key("mtime_nsec");
  writer.Int64(static_cast<std::int64_t>(st.st_mtim.tv_nsec));
  writer.Key("ctime_sec");
  writer.Int64(static_cast<std::int64_t>(st.st_ctim.tv_sec));
  writer.Key("ctime_nsec");
  writer.Int64(static_cast<std::int64_t>(st.st_ctim.tv_nsec));
  writer.EndObject();
}

}  // namespace ota
