// The bare loop as a program: prints "<hex>  <path>" per argument, like sha256sum, so that a
// whole run of ota-preflight can be timed against a process doing only the same hashes.
#include <cstdio>
#include <string>

#include "bare_read_hash.h"

int main(int argc, char** argv) {
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string hex = ota::bench::bareReadHashHex(argv[i]);
    if (hex.empty()) {
      std::fprintf(stderr, "%s: cannot read\n", argv[i]);
      status = 1;
      continue;
    }
    std::printf("%s  %s\n", hex.c_str(), argv[i]);
  }
  return status;
}
