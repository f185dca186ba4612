// The writer every printed document is produced with: RapidJSON's compact Writer over a
// string buffer with default settings (default escaping, no UTF-8 validation), whose memory
// comes from an allocator that throws std::bad_alloc when the heap is exhausted.
#pragma once

#include <cstddef>
#include <string>

#include <rapidjson/encodings.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace ota {

// RapidJSON's own allocator returns null when malloc fails, and its buffers then write
// through that null pointer. This one turns the failure into the exception every other
// allocation of the program raises, so running out of memory ends as a rejection.
class ThrowingAllocator {
 public:
  static const bool kNeedFree = true;
  void* Malloc(std::size_t size);
  void* Realloc(void* original, std::size_t originalSize, std::size_t newSize);
  static void Free(void* block);
};

using JsonBuffer = rapidjson::GenericStringBuffer<rapidjson::UTF8<>, ThrowingAllocator>;
using JsonWriter = rapidjson::Writer<JsonBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, ThrowingAllocator>;

// Key(key) then String with the value's full byte length, so an embedded zero byte is
// written (as \u0000) instead of cutting the value short.
void writeStringMember(JsonWriter& writer, const char* key, const std::string& value);

// Appends the one "\n" to the finished document and writes the whole line straight to
// standard output, with no buffering in between. False when any byte of it was not
// delivered (closed pipe, full device, I/O error); nothing is retried.
bool printDocument(JsonBuffer& buffer);

}  // namespace ota
