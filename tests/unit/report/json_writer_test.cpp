#include "report/json_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "fs/scoped_fd.h"
#include "temp_dir.h"

namespace ota {
namespace {

using testing::TempDir;

std::string objectWithMember(const std::string& value) {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  writeStringMember(writer, "k", value);
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

TEST(WriteStringMember, EscapesQuoteBackslashAndControlBytesAndPassesEverythingElseThrough) {
  struct Case {
    const char* label;
    std::string value;
    std::string json;
  };
  const Case cases[] = {
      {"path slashes stay plain", "/system/bin/alertmanager", R"({"k":"/system/bin/alertmanager"})"},
      {"quote and backslash", "a\"b\\c", R"({"k":"a\"b\\c"})"},
      {"short escapes", "\b\t\n\f\r", R"({"k":"\b\t\n\f\r"})"},
      {"other control bytes in uppercase hex", "\x01\x0b\x1b\x1f", R"({"k":"\u0001\u000B\u001B\u001F"})"},
      {"quote, tab and 0x1F together", "\"\t\x1f", R"({"k":"\"\t\u001F"})"},
      {"DEL and high bytes verbatim, valid UTF-8 or not", "\x7f\xc3\xa9\x80\xff", "{\"k\":\"\x7f\xc3\xa9\x80\xff\"}"},
      {"embedded zero byte written in full", std::string("a\0b", 3), R"({"k":"a\u0000b"})"},
      {"empty value", "", R"({"k":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(objectWithMember(c.value), c.json);
  }
}

// Runs `print` with standard output redirected into a file and returns what reached it.
template <typename Print>
std::string captureStdout(const TempDir& tmp, Print print) {
  const std::string path = tmp.join("stdout");
  ScopedFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  EXPECT_TRUE(file.valid());
  std::fflush(stdout);
  ScopedFd saved(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0));
  EXPECT_EQ(::dup2(file.get(), STDOUT_FILENO), STDOUT_FILENO);
  print();
  std::fflush(stdout);
  EXPECT_EQ(::dup2(saved.get(), STDOUT_FILENO), STDOUT_FILENO);
  return testing::readFile(path);
}

TEST(PrintDocument, WritesTheCompactDocumentAndExactlyOneNewline) {
  TempDir tmp;
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  writeStringMember(writer, "status", "passed");
  writer.Key("negative");
  writer.Int(-42);
  writer.Key("min64");
  writer.Int64(std::numeric_limits<std::int64_t>::min());
  writer.Key("max_u64");
  writer.Uint64(std::numeric_limits<std::uint64_t>::max());
  writer.Key("ok");
  writer.Bool(false);
  writer.Key("steps");
  writer.StartArray();
  writer.Uint(0);
  writer.EndArray();
  writer.EndObject();

  const std::string printed = captureStdout(tmp, [&] { printDocument(buffer); });
  EXPECT_EQ(printed,
            "{\"status\":\"passed\",\"negative\":-42,\"min64\":-9223372036854775808,"
            "\"max_u64\":18446744073709551615,\"ok\":false,\"steps\":[0]}\n");
}

}  // namespace
}  // namespace ota
