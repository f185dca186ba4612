#include "inspect/sha256.h"

#include <openssl/sha.h>

#include <cstddef>

#include "fs/full_io.h"
#include "inspect/hex.h"

namespace ota {

namespace {

constexpr std::size_t kChunkBytes = 16384;

}  // namespace

std::string sha256Hex(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return toLowerHex(digest, sizeof digest);
}

StreamHashEnd sha256OfFile(int fd, std::uint64_t expectedSize, std::string* hexOut) {
  SHA256_CTX context;
  SHA256_Init(&context);
  unsigned char chunk[kChunkBytes];
  // Counted in 64 bits whatever width off_t has on the platform.
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = readBounded(fd, chunk, sizeof chunk);
    if (got < 0) {
      return StreamHashEnd::ReadFailed;
    }
    total += static_cast<std::uint64_t>(got);
    // Checked before the chunk reaches the digest: bytes beyond the size seen at open belong
    // to a writer racing with the reader and must never be part of a reported digest.
    if (total > expectedSize) {
      return StreamHashEnd::Grew;
    }
    if (got == 0) {
      break;
    }
    SHA256_Update(&context, chunk, static_cast<std::size_t>(got));
  }
  if (total != expectedSize) {
    return StreamHashEnd::SizeChanged;
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, &context);
  *hexOut = toLowerHex(digest, sizeof digest);
  return StreamHashEnd::Complete;
}

}  // namespace ota
