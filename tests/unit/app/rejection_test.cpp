#include "app/rejection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "fs/scoped_fd.h"

namespace ota {
namespace {

// What writeFixedRejection puts into a pipe, read back whole.
std::string fixedLineFor(int savedErrno) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return "(no pipe)";
  }
  ScopedFd reader(fds[0]);
  {
    ScopedFd writer(fds[1]);
    writeFixedRejection(writer.get(), savedErrno);
  }
  std::string line;
  char buffer[256];
  for (ssize_t n; (n = ::read(reader.get(), buffer, sizeof buffer)) > 0;) {
    line.append(buffer, static_cast<std::size_t>(n));
  }
  return line;
}

// The line that stands in when memory runs out carries every int as the JSON writer would:
// each digit count from one to ten, both signs, and the int's two ends.
TEST(FixedRejection, CarriesEveryDigitAndTheSignOfAnyErrno) {
  const struct {
    int savedErrno;
    const char* text;
  } cases[] = {
      {0, "0"},
      {9, "9"},
      {12, "12"},
      {133, "133"},
      {4095, "4095"},
      {10000, "10000"},
      {2147483647, "2147483647"},
      {-1, "-1"},
      {-4095, "-4095"},
      {INT_MIN, "-2147483648"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.savedErrno);
    EXPECT_EQ(fixedLineFor(c.savedErrno),
              std::string(R"({"status":"rejected_or_preserved","error":"std::bad_alloc","errno":)") + c.text + "}\n");
  }
}

}  // namespace
}  // namespace ota
