// The writer every printed document is produced with: RapidJSON's compact Writer over a
// StringBuffer with default settings (default escaping, no UTF-8 validation).
#pragma once

#include <string>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace ota {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Key(key) then String with the value's full byte length, so an embedded zero byte is
// written (as \u0000) instead of cutting the value short.
void writeStringMember(JsonWriter& writer, const char* key, const std::string& value);

// Writes the finished document and exactly one "\n" to standard output. No flush: the
// normal process exit flushes it.
void printDocument(const rapidjson::StringBuffer& buffer);

}  // namespace ota
