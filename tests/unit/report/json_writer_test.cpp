/*
 * Checks the JSON report writer at three levels: how writeStringMember escapes member values, the
 * exact bytes and the success flag printDocument produces on standard output, and how
 * ThrowingAllocator behaves when memory runs out. Each document is built with JsonWriter into a
 * JsonBuffer. It is then read back either straight from the buffer or from a file that standard
 * output is redirected into. In the fault cases a FaultScope is armed only around the
 * printDocument call, so document building and output redirection run normally.
 */
#include "report/json_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <string>

#include "fs/scoped_fd.h"
#include "syscall_faults.h"
#include "temp_dir.h"

namespace ota {
namespace {

using testing::FaultScope;
using testing::Sys;
using testing::TempDir;

// Builds the one-member object {"k": value}. The result is taken with the buffer's size, so it
// does not stop at any zero byte.
std::string objectWithMember(const std::string& value) {
  ota::JsonBuffer buffer;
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
  // O_EXCL makes a leftover file of the same name fail the validity check instead of being written
  // into.
  ScopedFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  EXPECT_TRUE(file.valid());
  // Flushing before the switch keeps text buffered earlier out of the file. Flushing after print
  // moves its output into the file before standard output is restored.
  std::fflush(stdout);
  // A close-on-exec duplicate of the real standard output is kept so that it can be put back
  // afterwards.
  ScopedFd saved(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0));
  EXPECT_EQ(::dup2(file.get(), STDOUT_FILENO), STDOUT_FILENO);
  print();
  std::fflush(stdout);
  EXPECT_EQ(::dup2(saved.get(), STDOUT_FILENO), STDOUT_FILENO);
  // The file is read only after standard output has been restored.
  return testing::readFile(path);
}

TEST(PrintDocument, WritesTheCompactDocumentAndExactlyOneNewline) {
  TempDir tmp;
  ota::JsonBuffer buffer;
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
  // The output is compact, with no spaces, and ends in exactly one line feed. The int64 minimum
  // and the uint64 maximum show that both ends of the range are printed without truncation.
  EXPECT_EQ(printed,
            "{\"status\":\"passed\",\"negative\":-42,\"min64\":-9223372036854775808,"
            "\"max_u64\":18446744073709551615,\"ok\":false,\"steps\":[0]}\n");
}

// Every way a line can fail to reach its reader gives false; an interrupted write is repeated
// and the whole line still lands.
TEST(PrintDocument, ReportsWhetherTheWholeLineWasDelivered) {
  struct Case {
    const char* label;
    std::function<void(FaultScope&)> arm;
    bool delivered;
    int errnoAfter;  // checked only when positive
  };
  const Case cases[] = {
      {"clean", [](FaultScope&) {}, true, 0},
      {"interrupted, then written", [](FaultScope& f) { f.failAt(Sys::Write, 1, EINTR); }, true, 0},
      {"reader gone", [](FaultScope& f) { f.failAt(Sys::Write, 1, EPIPE); }, false, EPIPE},
      {"device full", [](FaultScope& f) { f.failAt(Sys::Write, 1, ENOSPC); }, false, ENOSPC},
      {"write returns 0", [](FaultScope& f) { f.returnAt(Sys::Write, 1, 0); }, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    bool delivered = false;
    // Starts at -1 so that a value the lambda never set cannot match an expected errno.
    int errnoAfter = -1;
    const std::string printed = captureStdout(tmp, [&] {
      ota::JsonBuffer buffer;
      JsonWriter writer(buffer);
      writer.StartObject();
      writeStringMember(writer, "status", "passed");
      writer.EndObject();
      // Armed inside the lambda, after the document is built. The faults therefore reach only
      // printDocument, and they end before captureStdout flushes and restores standard output.
      FaultScope faults;
      c.arm(faults);
      delivered = printDocument(buffer);
      // Read straight after the call, before any later call can overwrite errno.
      errnoAfter = errno;
    });
    EXPECT_EQ(delivered, c.delivered);
    // A failed delivery leaves nothing in the file, not even a partial line.
    EXPECT_EQ(printed, c.delivered ? "{\"status\":\"passed\"}\n" : "");
    // A write that returns 0 sets no errno, so its row carries 0 and is not checked.
    if (c.errnoAfter > 0) {
      EXPECT_EQ(errnoAfter, c.errnoAfter);
    }
  }
}

#if defined(__SANITIZE_ADDRESS__)
// Set under GCC's address-sanitizer macro or under Clang's __has_feature check.
#define OTA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OTA_ASAN 1
#endif
#endif

TEST(ThrowingAllocator, ExhaustedHeapThrowsBadAllocAndKeepsTheOriginalBlock) {
#ifdef OTA_ASAN
  GTEST_SKIP() << "AddressSanitizer ends the process on an impossible allocation instead of returning null";
#endif
  ThrowingAllocator allocator;
  // Larger than any object may be: the C library refuses it at once, on 32 and 64 bits.
  const std::size_t impossible = std::numeric_limits<std::size_t>::max() - 4096;
  EXPECT_THROW(allocator.Malloc(impossible), std::bad_alloc);
  void* block = allocator.Malloc(16);
  ASSERT_NE(block, nullptr);
  std::memset(block, 'x', 16);
  // The failed Realloc throws and leaves the old block allocated and unchanged, which is why it
  // can still be read and freed.
  EXPECT_THROW(allocator.Realloc(block, 16, impossible), std::bad_alloc);
  EXPECT_EQ(static_cast<char*>(block)[15], 'x');
  ThrowingAllocator::Free(block);
  // A zero-byte request returns null rather than throwing.
  EXPECT_EQ(allocator.Malloc(0), nullptr);
}

}  // namespace
}  // namespace ota
