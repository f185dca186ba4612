// Fuzz target: the /system/bin path policy for --stat, compared with a model of its rules (a
// whole-path split instead of a component scan). A path it accepts must also pass the store's
// source path rule, which is the looser of the two shapes of a normalised absolute path, and
// the policy must leave errno alone.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fs/system_bin_path.h"
#include "fuzz_check.h"
#include "store/transaction_record.h"

namespace {

using ota::fuzz::check;

bool modelSafe(const std::string& path) {
  static const std::string kPrefix = "/system/bin/";
  static const char kAllowed[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-";
  if (path.size() <= kPrefix.size() || path.size() > 512 || path.compare(0, kPrefix.size(), kPrefix) != 0) {
    return false;
  }
  for (const std::string& component : ota::fuzz::splitAll(path.substr(kPrefix.size()), '/')) {
    // find_first_not_of takes kAllowed up to its terminating NUL, so a NUL byte is refused too.
    if (component.empty() || component == "." || component == ".." ||
        component.find_first_not_of(kAllowed) != std::string::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);

  constexpr int kMarker = 12345;
  errno = kMarker;
  const bool safe = ota::isSafeSystemBinPath(path);
  check(errno == kMarker, "isSafeSystemBinPath leaves errno untouched");

  check(safe == modelSafe(path), "isSafeSystemBinPath matches its rules");
  if (safe) {
    check(ota::isValidSourcePath(path), "a safe /system/bin path is a valid source path");
    check(!ota::isSafeSystemBinPath(path + "/"), "a trailing slash is refused");
  }
  return 0;
}
