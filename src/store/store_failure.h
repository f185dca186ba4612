// The one way a store step records its failure: the operation code with its errno and the
// error text, written together, into whichever of the three channels the caller supplied.
#pragma once

#include <string>

namespace ota {

class StoreFailure {
 public:
  // Any of the three may be null; nothing is written there then. The code is a static text,
  // never copied or freed.
  StoreFailure() = default;
  StoreFailure(std::string* error, const char** operation, int* operationErrno)
      : error_(error), operation_(operation), operationErrno_(operationErrno) {}

  // Each records `code` with `codeErrno` (0 for a "_policy" code), writes the text and returns
  // false, so a failing step reads `return failure.busy(...)`.

  // The fixed sentence through failBusy: errno is EBUSY afterwards.
  bool busy(const char* code, int codeErrno, const char* sentence) const;
  // "<what>: <strerror(codeErrno)>": errno is codeErrno afterwards.
  bool annotated(const char* code, int codeErrno, const char* what) const;
  // The fixed sentence verbatim: errno is `errnoAfter` afterwards.
  bool sentence(const char* code, int codeErrno, const char* text, int errnoAfter) const;
  // The code and its errno only, for a caller that writes its own text; errno is untouched.
  bool recordOnly(const char* code, int codeErrno) const;

 private:
  std::string* error_ = nullptr;
  const char** operation_ = nullptr;
  int* operationErrno_ = nullptr;
};

}  // namespace ota
