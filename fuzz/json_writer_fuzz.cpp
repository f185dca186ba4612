// Fuzz target, differential: a string member written by the report writer, for arbitrary value
// bytes, must read back with RapidJSON's reader (default flags, lengths kept) to exactly those
// bytes, be escaped byte for byte as the output conventions say, and hold no raw zero byte or
// control byte, since the printed line is taken from the buffer as a zero-terminated text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <rapidjson/document.h>

#include "fuzz_check.h"
#include "report/json_writer.h"

namespace {

using ota::fuzz::check;

std::string escaped(const std::string& value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case 0x22:
        out += "\\\"";
        break;
      case 0x5C:
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);

  ota::JsonBuffer buffer;
  ota::JsonWriter writer(buffer);
  writer.StartObject();
  ota::writeStringMember(writer, "value", value);
  ota::writeStringMember(writer, "next", "after");
  writer.EndObject();
  const std::string document(buffer.GetString(), buffer.GetSize());

  check(std::strlen(buffer.GetString()) == buffer.GetSize(), "no raw zero byte cuts the printed line short");
  for (const char c : document) {
    check(static_cast<unsigned char>(c) >= 0x20, "no raw control byte in the document");
  }
  check(document == "{\"value\":\"" + escaped(value) + "\",\"next\":\"after\"}",
        "the value is escaped exactly as the output conventions say");

  rapidjson::Document parsed;
  parsed.Parse<rapidjson::kParseDefaultFlags>(document.data(), document.size());
  check(!parsed.HasParseError() && parsed.IsObject() && parsed.MemberCount() == 2, "the document parses");
  const auto member = parsed.FindMember("value");
  check(member != parsed.MemberEnd() && member->value.IsString(), "the value reads back as a string");
  check(std::string(member->value.GetString(), member->value.GetStringLength()) == value,
        "the value reads back to exactly the bytes written");
  return 0;
}
