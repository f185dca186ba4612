// The rejection document: the one line a refused run prints instead of a report.
#pragma once

namespace ota {

// Prints {"status":"rejected_or_preserved","error":<message>,"errno":<savedErrno>} and one
// "\n" to standard output. It cannot throw: the strings are written with explicit lengths, and
// when memory runs out while the document is built the fixed line stands in for it. A line
// that cannot be delivered is not retried.
void printRejection(const char* message, int savedErrno) noexcept;

// The same document with the error "std::bad_alloc", assembled on the stack and written to
// `fd` with one writeFully: nothing on its way allocates. Every int is written exactly as the
// JSON writer would write it, sign and all digits.
void writeFixedRejection(int fd, int savedErrno) noexcept;

}  // namespace ota
