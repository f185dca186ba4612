#include "report/json_writer.h"

#include <cstdio>

namespace ota {

void writeStringMember(JsonWriter& writer, const char* key, const std::string& value) {
  writer.Key(key);
  writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

void printDocument(const rapidjson::StringBuffer& buffer) {
  std::fputs(buffer.GetString(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace ota
