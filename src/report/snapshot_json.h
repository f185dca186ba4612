// JSON object of one FileSnapshot.
#pragma once

#include "inspect/file_snapshot.h"
#include "report/json_writer.h"

namespace ota {

// Writes path, stat, sha256 and the security_selinux object; statAfter is never written.
void writeSnapshot(JsonWriter& writer, const FileSnapshot& snapshot);

}  // namespace ota
