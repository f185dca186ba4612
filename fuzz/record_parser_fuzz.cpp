// Fuzz target: the "ota-backup-v1" record parser and its four field validators, each compared
// with a model built from the format's rules in a different way (whole-text splits instead of
// line-by-line scanning), and the writer and the parser checked to be each other's inverse.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "store/transaction_record.h"

namespace {

using ota::fuzz::check;
using ota::fuzz::splitAll;

bool modelLowerHex(const std::string& value, std::size_t length) {
  return value.size() == length && value.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool modelSourcePath(const std::string& value) {
  if (value.size() < 2 || value.size() > 1024 || value[0] != '/' || value.find_first_of("\r\n") != std::string::npos) {
    return false;
  }
  for (const std::string& component : splitAll(value.substr(1), '/')) {
    if (component.empty() || component == "." || component == "..") {
      return false;
    }
  }
  return true;
}

bool modelPhase(const std::string& value) {
  for (const char* phase : {"prepared", "backup_ready", "forward_committed", "handoff_requested", "recovery_required",
                            "rolled_back", "aborted", "completed"}) {
    if (value == phase) {
      return true;
    }
  }
  return false;
}

// Five fields (identity, path, two digests, phase) that each pass their rule.
bool modelFields(const std::vector<std::string>& f) {
  return modelLowerHex(f[0], 32) && modelSourcePath(f[1]) && modelLowerHex(f[2], 64) && modelLowerHex(f[3], 64) &&
         modelPhase(f[4]);
}

// A record is six lines, each ended by LF except that the last one may end at the end of the
// text; the header line first, then the five fields.
bool modelRecord(const std::string& text, std::vector<std::string>& fields) {
  std::vector<std::string> lines = splitAll(text, '\n');
  if (!text.empty() && text.back() == '\n') {
    lines.pop_back();  // the empty piece after the final LF is no line
  }
  if (lines.size() != 6 || lines[0] != "ota-backup-v1") {
    return false;
  }
  fields.assign(lines.begin() + 1, lines.end());
  return modelFields(fields);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  check(ota::isValidTransactionId(text) == modelLowerHex(text, 32), "isValidTransactionId matches its rule");
  check(ota::isSha256Hex(text) == modelLowerHex(text, 64), "isSha256Hex matches its rule");
  check(ota::isValidSourcePath(text) == modelSourcePath(text), "isValidSourcePath matches its rule");
  check(ota::isKnownPhase(text) == modelPhase(text), "isKnownPhase matches the eight phases");

  std::vector<std::string> parsed(5);
  const bool accepted = ota::parseRecord(text, parsed[0], parsed[1], parsed[2], parsed[3], parsed[4]);
  std::vector<std::string> expected;
  check(accepted == modelRecord(text, expected), "parseRecord accepts exactly the six-line records");
  if (accepted) {
    check(parsed == expected, "parseRecord fills the fields with the record's lines");
    const std::string withFinalLf = text.back() == '\n' ? text : text + '\n';
    check(ota::formatRecord(parsed[0], parsed[1], parsed[2], parsed[3], parsed[4]) == withFinalLf,
          "an accepted record formats back to its own text, with the final LF");
  }

  // The other direction: five NUL-separated fields that pass their rules make a record that
  // parses back to exactly them.
  const std::vector<std::string> fields = splitAll(text, '\0');
  if (fields.size() == 5 && modelFields(fields)) {
    const std::string record = ota::formatRecord(fields[0], fields[1], fields[2], fields[3], fields[4]);
    std::vector<std::string> back(5);
    check(ota::parseRecord(record, back[0], back[1], back[2], back[3], back[4]),
          "a record formatted from valid fields parses");
    check(back == fields, "a formatted record parses back to its fields");
  }
  return 0;
}
