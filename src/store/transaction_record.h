// The "ota-backup-v1" transaction record: six LF-terminated lines inside "active/record".
#pragma once

#include <string>

namespace ota {

// Reads "record" relative to the open "active" directory under its metadata policy.
// False when absent (errno ENOENT from the open, the only way absence is reported),
// unreadable (errno of the failing openat, fstat or read), unsafe (errno EPERM: not a
// private single-link regular file of 1 to 4096 bytes) or shrunken since its fstat (errno
// EBADMSG). Neither chosen value can be taken for an absent record.
bool readRecord(int activeFd, std::string& text);

// Splits and validates the six lines straight into the destination fields. Fields read
// before a failing line keep their new values.
bool parseRecord(const std::string& text, std::string& transactionId, std::string& sourcePath,
                 std::string& sourceSha256, std::string& targetSha256, std::string& phase);

// The record text for the given fields; the fields are not validated again.
std::string formatRecord(const std::string& transactionId, const std::string& sourcePath,
                         const std::string& sourceSha256, const std::string& targetSha256, const std::string& phase);

bool isValidTransactionId(const std::string& value);
bool isValidSourcePath(const std::string& value);
bool isSha256Hex(const std::string& value);
bool isKnownPhase(const std::string& value);

}  // namespace ota
