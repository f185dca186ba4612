/*
 * Serialises one FileSnapshot as a JSON object, with its stat object nested under "stat" and the
 * extended-attribute results grouped under "security_selinux".
 */
#include "report/snapshot_json.h"

#include <cstdint>

#include "report/stat_json.h"

namespace ota {

void writeSnapshot(JsonWriter& writer, const FileSnapshot& snapshot) {
  writer.StartObject();
  writeStringMember(writer, "path", snapshot.path);
  writer.Key("stat");
  writeStat(writer, snapshot.stat);
  writeStringMember(writer, "sha256", snapshot.sha256);
  writer.Key("security_selinux");
  writer.StartObject();
  writer.Key("length");
  writer.Int64(static_cast<std::int64_t>(snapshot.selinuxLength));
  // Length, errno and digest are written together every time, whatever the errno value.
  writer.Key("errno");
  writer.Int(snapshot.selinuxErrno);
  writeStringMember(writer, "sha256", snapshot.selinuxSha256);
  writer.EndObject();
  writer.EndObject();
}

}  // namespace ota
