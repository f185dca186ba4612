// The two ways a step of this program fails.
//
// Outside the OTA backup store a refused precondition throws a std::runtime_error whose
// message is a static snake_case policy code; only the entry point catches it. The store
// never throws for an expected failure: it returns false and fills an error text through
// failWithErrno or failBusy.
#pragma once

#include <stdexcept>
#include <string>

namespace ota {

// A refused precondition: what() is the policy code alone, and the errno the failing step
// left travels with it. Unwinding to the entry point closes descriptors and frees memory,
// and the C library may change errno on the way; the rejection document reports this value.
class PolicyRefusal : public std::runtime_error {
 public:
  PolicyRefusal(const char* code, int errnoAtRefusal) : std::runtime_error(code), errno_(errnoAtRefusal) {}
  int errnoAtRefusal() const noexcept { return errno_; }

 private:
  int errno_;
};

// Throws PolicyRefusal(code, errno) when `condition` is false. Leaves errno as the failing
// step left it, so the rejection document reports that errno.
void require(bool condition, const char* code);

// Writes "<what>: <strerror(errno)>" into *error (when not null) and returns false.
// errno is left exactly as it was.
bool failWithErrno(std::string* error, const char* what);

// Sets errno to EBUSY (also when error is null), writes `sentence` verbatim into *error
// (when not null) and returns false.
bool failBusy(std::string* error, const char* sentence);

}  // namespace ota
