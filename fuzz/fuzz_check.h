// Shared by the fuzz targets: a broken invariant aborts, so libFuzzer keeps the input as a crash
// artifact, with the invariant's text on standard error to say which one.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace ota::fuzz {

inline void check(bool holds, const char* invariant) {
  if (!holds) {
    std::fprintf(stderr, "invariant broken: %s\n", invariant);
    std::abort();
  }
}

// Every piece between separators, empty ones included: n separators give n + 1 pieces.
inline std::vector<std::string> splitAll(const std::string& text, char separator) {
  std::vector<std::string> pieces(1);
  for (const char c : text) {
    if (c == separator) {
      pieces.emplace_back();
    } else {
      pieces.back() += c;
    }
  }
  return pieces;
}

}  // namespace ota::fuzz
