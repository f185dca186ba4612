/*
 * Reports a store step's failure through the caller's channels. recordOnly stores the code and its
 * errno wherever a pointer was given, and the other three methods add the error text and set
 * errno; all four return false.
 */
#include "store/store_failure.h"

#include <cerrno>

#include "base/failure.h"

namespace ota {

bool StoreFailure::recordOnly(const char* code, int codeErrno) const {
  if (operation_ != nullptr) {
    *operation_ = code;
  }
  if (operationErrno_ != nullptr) {
    *operationErrno_ = codeErrno;
  }
  return false;
}

bool StoreFailure::busy(const char* code, int codeErrno, const char* sentence) const {
  recordOnly(code, codeErrno);
  return failBusy(error_, sentence);
}

bool StoreFailure::annotated(const char* code, int codeErrno, const char* what) const {
  recordOnly(code, codeErrno);
  // Set first so the text reports codeErrno, then set again afterwards so errno is codeErrno
  // whatever failWithErrno left.
  errno = codeErrno;
  failWithErrno(error_, what);
  errno = codeErrno;
  return false;
}

bool StoreFailure::sentence(const char* code, int codeErrno, const char* text, int errnoAfter) const {
  recordOnly(code, codeErrno);
  if (error_ != nullptr) {
    *error_ = text;
  }
  errno = errnoAfter;
  return false;
}

}  // namespace ota
