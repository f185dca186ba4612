// Fuzz target: the build.prop property lookup of a host standing in for the device. The input is
// a property name, a NUL byte and the file's text (without a NUL, the text alone, looked up for
// the two properties the device gate reads and one that is not read-only). Checked: the result
// fits the device's value buffer, is trimmed, comes from a definition of that name in the text,
// and follows the device's precedence when a definition is added before or after the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "platform/build_prop.h"

namespace {

using ota::fuzz::check;

constexpr char kSpace[] = " \t\r\f\v";

std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) {
    return std::string();
  }
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Some line of the text defines `name` with exactly `value`.
bool hasDefinition(const std::string& text, const std::string& name, const std::string& value) {
  for (const std::string& raw : ota::fuzz::splitAll(text, '\n')) {
    const std::string line = trimmed(raw);
    const std::size_t equals = line.find('=');
    if (!line.empty() && line[0] != '#' && equals != std::string::npos && trimmed(line.substr(0, equals)) == name &&
        trimmed(line.substr(equals + 1)) == value) {
      return true;
    }
  }
  return false;
}

// A name that a line "name=value" defines as it stands: no line break, no "=", nothing a trim
// would remove, not a comment.
bool definableName(const std::string& name) {
  return !name.empty() && name.find_first_of("\n=") == std::string::npos && trimmed(name) == name && name[0] != '#';
}

void checkLookup(const std::string& text, const std::string& name) {
  const std::string value = ota::findBuildProperty(text, name.c_str());
  check(value.size() <= ota::kMaxPropertyValueBytes, "a value fits the device's property buffer");
  check(value == trimmed(value) && value.find('\n') == std::string::npos, "a value is one trimmed line");
  if (!value.empty()) {
    check(hasDefinition(text, name, value), "a value comes from a definition of the name");
  }
  if (!definableName(name)) {
    return;
  }

  const bool readOnly = name.compare(0, 3, "ro.") == 0;
  const std::string added = "fuzz-added";
  const std::string before = name + "=" + added + "\n" + text;
  const std::string after = text + "\n" + name + "=" + added + "\n";
  if (readOnly) {
    check(ota::findBuildProperty(before, name.c_str()) == added, "the first definition of a ro. name wins");
    if (!value.empty()) {
      check(ota::findBuildProperty(after, name.c_str()) == value, "a later definition cannot change a ro. name");
    }
  } else {
    check(ota::findBuildProperty(after, name.c_str()) == added, "the last definition of another name wins");
    if (!value.empty()) {
      check(ota::findBuildProperty(before, name.c_str()) == value, "an earlier definition is overridden");
    }
  }
  // The device refuses to set a value longer than its buffer, so such a line changes nothing.
  const std::string tooLong = name + "=" + std::string(ota::kMaxPropertyValueBytes + 1, 'x');
  check(ota::findBuildProperty(tooLong + "\n" + text + "\n" + tooLong, name.c_str()) == value,
        "an overlong definition is ignored");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  if (nul == std::string::npos) {
    for (const char* name : {"ro.product.model", "ro.build.version.sdk", "persist.sys.timezone"}) {
      checkLookup(input, name);
    }
  } else {
    checkLookup(input.substr(nul + 1), input.substr(0, nul));
  }
  return 0;
}
