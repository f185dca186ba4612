// JSON object of one struct stat.
#pragma once

#include <sys/stat.h>

#include "report/json_writer.h"

namespace ota {

// Writes the 17-key stat object in the value position the writer is in.
void writeStat(JsonWriter& writer, const struct stat& st);

}  // namespace ota
