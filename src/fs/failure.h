// The two ways a step of this program fails.
//
// Outside the OTA backup store a refused precondition throws a std::runtime_error whose
// message is a static snake_case policy code; only the entry point catches it. The store
// never throws for an expected failure: it returns false and fills an error text through
// failWithErrno or failBusy.
#pragma once

#include <string>

namespace ota {

// Throws std::runtime_error(code) when `condition` is false. Never reads or writes errno,
// so the rejection document reports the errno the failing step left.
void require(bool condition, const char* code);

// Writes "<what>: <strerror(errno)>" into *error (when not null) and returns false.
// errno is left exactly as it was.
bool failWithErrno(std::string* error, const char* what);

// Sets errno to EBUSY (also when error is null), writes `sentence` verbatim into *error
// (when not null) and returns false.
bool failBusy(std::string* error, const char* sentence);

}  // namespace ota
