#include "report/json_writer.h"

#include <unistd.h>

#include <cstdlib>
#include <new>

#include "fs/full_io.h"

namespace ota {

void* ThrowingAllocator::Malloc(std::size_t size) {
  if (size == 0) {
    return nullptr;
  }
  void* block = std::malloc(size);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  return block;
}

void* ThrowingAllocator::Realloc(void* original, std::size_t /*originalSize*/, std::size_t newSize) {
  if (newSize == 0) {
    std::free(original);
    return nullptr;
  }
  // On failure realloc leaves the original block alone, and the buffer that owns it still
  // frees it while the exception unwinds.
  void* block = std::realloc(original, newSize);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  return block;
}

void ThrowingAllocator::Free(void* block) { std::free(block); }

void writeStringMember(JsonWriter& writer, const char* key, const std::string& value) {
  writer.Key(key);
  writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

bool printDocument(JsonBuffer& buffer) {
  buffer.Put('\n');
  return writeFully(STDOUT_FILENO, buffer.GetString(), buffer.GetSize()) == WriteEnd::Complete;
}

}  // namespace ota
