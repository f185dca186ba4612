#include "app/rejection.h"

#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "fs/full_io.h"
#include "report/json_writer.h"

namespace ota {

void writeFixedRejection(int fd, int savedErrno) noexcept {
  static constexpr char kHead[] = R"({"status":"rejected_or_preserved","error":"std::bad_alloc","errno":)";
  // The head, a sign, the ten digits of the largest int, "}" and "\n".
  char line[sizeof kHead + 16];
  std::memcpy(line, kHead, sizeof kHead - 1);
  std::size_t length = sizeof kHead - 1;
  // Widened first: the most negative int has no positive counterpart in int.
  long long value = savedErrno;
  if (value < 0) {
    line[length++] = '-';
    value = -value;
  }
  char digits[12];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) {
    line[length++] = digits[--count];
  }
  line[length++] = '}';
  line[length++] = '\n';
  (void)writeFully(fd, line, length);
}

void printRejection(const char* message, int savedErrno) noexcept {
  try {
    JsonBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    writer.Key("status");
    writer.String("rejected_or_preserved", static_cast<rapidjson::SizeType>(std::strlen("rejected_or_preserved")));
    writer.Key("error");
    writer.String(message, static_cast<rapidjson::SizeType>(std::strlen(message)));
    writer.Key("errno");
    writer.Int(savedErrno);
    writer.EndObject();
    (void)printDocument(buffer);
  } catch (...) {
    // The only thing that can fail while the document is built is an allocation.
    writeFixedRejection(STDOUT_FILENO, savedErrno);
  }
}

}  // namespace ota
