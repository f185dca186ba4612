/*
 * Tests writeFully, which writes a whole buffer to a descriptor and returns WriteEnd::Complete or
 * WriteEnd::Failed, with errno taken from the call that ended it. A real non-blocking pipe, filled
 * until EAGAIN, shows that the writer waits for a slow reader rather than giving up. A table of
 * injected faults then pins down which errors are retried, which ones lead to a wait through poll,
 * and how many write and poll calls each path makes.
 */
#include "fs/full_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "fs/scoped_fd.h"
#include "syscall_faults.h"

namespace ota {
namespace {

using testing::FaultScope;
using testing::Sys;

// Both ends of a pipe, each owned by a holder. If pipe2 fails, both holders are empty, which the
// tests catch through valid().
struct Pipe {
  ScopedFd reader;
  ScopedFd writer;
};

Pipe makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return {};
  }
  return {ScopedFd(fds[0]), ScopedFd(fds[1])};
}

// A non-blocking pipe filled to the last byte, as an agent leaves its end when it reads the
// line only after doing something else: the first write of the line meets EAGAIN.
TEST(WriteFully, FullNonBlockingPipeIsWaitedOnUntilTheLateReaderTakesEveryByte) {
  Pipe pipe = makePipe();
  ASSERT_TRUE(pipe.writer.valid());
  // O_NONBLOCK is set on the write end only, so the writer meets EAGAIN while the reader's reads
  // still block.
  ASSERT_EQ(::fcntl(pipe.writer.get(), F_SETFL, O_NONBLOCK), 0);
  std::string filler;
  const std::string chunk(4096, 'f');
  // Write 4096-byte chunks until the pipe refuses with EAGAIN; filler records exactly what went
  // in, including a last partial chunk.
  for (;;) {
    const ssize_t n = ::write(pipe.writer.get(), chunk.data(), chunk.size());
    if (n < 0) {
      ASSERT_EQ(errno, EAGAIN);
      break;
    }
    filler.append(chunk, 0, static_cast<std::size_t>(n));
  }
  std::string payload;
  // The payload of comma-separated counters is at least three times what the pipe holds, so
  // writeFully must wait several times, and a lost or reordered byte changes the text.
  for (int i = 0; payload.size() < 3 * filler.size(); ++i) {
    payload += std::to_string(i) + ',';
  }

  std::string received;
  std::thread lateReader([&] {
    // The 200 ms sleep gives writeFully time to meet the full pipe before anything is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    char buffer[8192];
    // Reads until filler and payload have both arrived, or until read returns 0 at end of file or
    // fails.
    while (received.size() < filler.size() + payload.size()) {
      const ssize_t n = ::read(pipe.reader.get(), buffer, sizeof buffer);
      if (n <= 0) {
        return;
      }
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  const WriteEnd end = writeFully(pipe.writer.get(), payload.data(), payload.size());
  // The reader stops at the end of the pipe if the line was cut short.
  pipe.writer.reset();
  lateReader.join();
  EXPECT_EQ(end, WriteEnd::Complete);
  // Comparing whole strings checks both order and completeness; only the size is printed on
  // failure because the strings are large.
  EXPECT_TRUE(received == filler + payload) << received.size() << " bytes received";
}

TEST(WriteFully, OnlyARealErrorEndsTheWaitAndItsErrnoIsReported) {
  // Each row arms its faults, then gives the expected outcome, the errno when it fails, and the
  // exact counts of write and poll calls.
  struct Case {
    const char* label;
    void (*arm)(FaultScope&);
    WriteEnd end;
    int err;
    int writes;
    int polls;
  };
  // EAGAIN sends writeFully to poll, EINTR from poll or write repeats that call, and any other
  // errno ends the call as Failed. For example, the ENOMEM row stops after 1 write and 1 poll with
  // errno ENOMEM, and the EINTR write row retries at once with no poll.
  const Case cases[] = {
      {"EAGAIN, then room", [](FaultScope& f) { f.failAt(Sys::Write, 1, EAGAIN); }, WriteEnd::Complete, 0, 2, 1},
      {"EAGAIN, the wait interrupted twice",
       [](FaultScope& f) { f.failAt(Sys::Write, 1, EAGAIN).failAt(Sys::Poll, 1, EINTR).failAt(Sys::Poll, 2, EINTR); },
       WriteEnd::Complete, 0, 2, 3},
      {"EAGAIN, the wait fails", [](FaultScope& f) { f.failAt(Sys::Write, 1, EAGAIN).failAt(Sys::Poll, 1, ENOMEM); },
       WriteEnd::Failed, ENOMEM, 1, 1},
      {"EAGAIN, then the reader is gone",
       [](FaultScope& f) { f.failAt(Sys::Write, 1, EAGAIN).failAt(Sys::Write, 2, EPIPE); }, WriteEnd::Failed, EPIPE, 2,
       1},
      {"EIO at once, no wait", [](FaultScope& f) { f.failAt(Sys::Write, 1, EIO); }, WriteEnd::Failed, EIO, 1, 0},
      {"interrupted, then written", [](FaultScope& f) { f.failAt(Sys::Write, 1, EINTR); }, WriteEnd::Complete, 0, 2, 0},
  };
  // The short line fits in an empty pipe, so every write that is not faulted succeeds in one call.
  const std::string line = "{\"status\":\"passed\"}\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Pipe pipe = makePipe();
    ASSERT_TRUE(pipe.writer.valid());
    ASSERT_EQ(::fcntl(pipe.writer.get(), F_SETFL, O_NONBLOCK), 0);
    WriteEnd end = WriteEnd::Complete;
    int err = 0;
    {
      FaultScope faults;
      c.arm(faults);
      // errno is cleared before the call and read right after it, so a failed row sees exactly
      // what writeFully left.
      errno = 0;
      end = writeFully(pipe.writer.get(), line.data(), line.size());
      err = errno;
      EXPECT_EQ(faults.count(Sys::Write), c.writes);
      EXPECT_EQ(faults.count(Sys::Poll), c.polls);
    }
    EXPECT_EQ(end, c.end);
    // For a failed write only the errno is checked, not what reached the pipe.
    if (c.end == WriteEnd::Failed) {
      EXPECT_EQ(err, c.err);
      continue;
    }
    // Closing the writer ends the pipe; the buffer has one spare byte, so a stray extra byte would
    // make read return more than the line.
    pipe.writer.reset();
    std::string received(line.size() + 1, '\0');
    EXPECT_EQ(::read(pipe.reader.get(), &received[0], received.size()), static_cast<ssize_t>(line.size()));
    // c_str stops at the first NUL, which the unused spare byte supplies.
    EXPECT_EQ(received.c_str(), line);
  }
}

}  // namespace
}  // namespace ota
