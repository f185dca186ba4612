#include "report/json_writer.h"

#include <cstdio>

namespace ota {

void writeStringMember(JsonWriter& writer, const char* key, const std::string& value) {
  writer.Key(key);
  writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

void printDocument(const rapidjson::StringBuffer& buffer) {
  // A failed write to standard output has nowhere to be reported: the document is the
  // program's only output channel.
  (void)std::fputs(buffer.GetString(), stdout);
  (void)std::fputc('\n', stdout);
}

}  // namespace ota
