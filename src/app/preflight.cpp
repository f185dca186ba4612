#include "app/preflight.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "base/failure.h"
#include "fixture/fixture_mode.h"
#include "fixture/fixture_step.h"
#include "fs/system_bin_path.h"
#include "gate/device_gate.h"
#include "inspect/file_snapshot.h"
#include "product_settings.h"
#include "report/json_writer.h"
#include "report/snapshot_json.h"

namespace ota {

namespace {

constexpr char kSourcePath[] = "/system/bin/archivemanager";
constexpr char kAlertManagerPath[] = "/system/bin/alertmanager";
constexpr char kPreinstallPath[] = "/system/bin/preinstall.sh";
constexpr char kReportSchema[] = "velmor417-store-preflight-r3-v1";

#if defined(__ANDROID__)
// The report states these sizes as the device's C library has them: bionic's 32-bit struct stat
// is the 104-byte layout with 64-bit inode and size, and its off_t stays 4 bytes (no 64-bit
// file offsets on API 19). A sysroot or flag that changed either would change what the agent reads.
static_assert(sizeof(struct stat) == 104, "the device's struct stat is 104 bytes");
static_assert(sizeof(off_t) == 4, "the device's off_t is 4 bytes");
#endif

bool isExpectedSource(const FileSnapshot& source) {
  // Compared as 64-bit values: on the 32-bit device st_size is already 64-bit, and the
  // expected size is a 64-bit setting.
  const auto size = static_cast<std::int64_t>(source.stat.st_size);
  return source.sha256.size() == 64 && source.sha256 == settings::kSourceSha256 && source.stat.st_uid == 0 &&
         source.stat.st_gid == 0 && (source.stat.st_mode & 07777) == 0700 && size >= 0 &&
         static_cast<std::uint64_t>(size) == settings::kSourceSize;
}

void writeStep(JsonWriter& writer, const FixtureStep& step) {
  writer.StartObject();
  writeStringMember(writer, "step", step.step);
  writer.Key("ok");
  writer.Bool(step.ok);
  writer.Key("errno");
  writer.Int(step.stepErrno);
  writeStringMember(writer, "lastOperation", step.lastOperation);
  writer.Key("lastOperationErrno");
  writer.Int(step.lastOperationErrno);
  writeStringMember(writer, "error", step.error);
  writer.EndObject();
}

bool printReport(bool sourceUnchanged, const std::vector<FileSnapshot>& files, const FileSnapshot& after,
                 bool fixtureRequested, bool fixtureRemoved, const std::vector<FixtureStep>& steps) {
  ota::JsonBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  writeStringMember(writer, "schema", kReportSchema);
  writeStringMember(writer, "status", sourceUnchanged ? "passed" : "failed_preserved");
  writer.Key("uid");
  writer.Uint(static_cast<unsigned>(::getuid()));
  writer.Key("euid");
  writer.Uint(static_cast<unsigned>(::geteuid()));
  writer.Key("native_stat_bytes");
  writer.Uint64(sizeof(struct stat));
  writer.Key("native_off_t_bytes");
  writer.Uint64(sizeof(off_t));
  writeStringMember(writer, "store_header_sha256", settings::kStoreHeaderSha256);
  writeStringMember(writer, "workspace_header_sha256", settings::kWorkspaceHeaderSha256);
  writer.Key("files");
  writer.StartArray();
  for (const FileSnapshot& file : files) {
    writeSnapshot(writer, file);
  }
  writer.EndArray();
  writer.Key("source_after");
  writeSnapshot(writer, after);
  writer.Key("fixture_requested");
  writer.Bool(fixtureRequested);
  writer.Key("fixture_removed");
  writer.Bool(fixtureRemoved);
  writer.Key("steps");
  writer.StartArray();
  for (const FixtureStep& step : steps) {
    writeStep(writer, step);
  }
  writer.EndArray();
  // The program has no operation that writes under /system, remounts, writes a gate file
  // or signals a process; the report states so.
  for (const char* counter : {"system_writes", "remount_calls", "gate_writes", "process_signals"}) {
    writer.Key(counter);
    writer.Uint(0);
  }
  writer.EndObject();
  return printDocument(buffer);
}

}  // namespace

int runPreflight(bool fixtureRequested, const std::string& statPath) {
  const bool statMode = !statPath.empty();
  checkDeviceGate(!statMode);
  if (statMode) {
    require(isSafeSystemBinPath(statPath), "safe_system_bin_path_required");
  }

  const FileSnapshot first = inspectFile(statMode ? statPath : std::string(kSourcePath));
  if (!statMode) {
    require(isExpectedSource(first), "old_bridge_source_mismatch");
  }

  std::vector<FileSnapshot> files;
  files.push_back(first);
  if (!statMode) {
    files.push_back(inspectFile(kAlertManagerPath));
    files.push_back(inspectFile(kPreinstallPath));
  }

  std::vector<FixtureStep> steps;
  bool fixtureRemoved = false;
  bool proceed = true;
  if (fixtureRequested) {
    fixtureRemoved = runFixtureMode(first, steps);
    proceed = fixtureRemoved;
  }

  const FileSnapshot after = inspectFile(first.path);
  const bool sourceUnchanged = proceed && after.sha256 == first.sha256 && sameStat(first.stat, after.stat);

  if (!statMode) {
    checkDeviceGate(true);
  }

  // A report that did not reach its reader proves nothing to it, whatever the run found.
  if (!printReport(sourceUnchanged, files, after, fixtureRequested, fixtureRemoved, steps)) {
    return 3;
  }
  return sourceUnchanged ? 0 : 2;
}

}  // namespace ota
