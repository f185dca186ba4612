// Stand-in for the program that leaves descriptor 3 open and a heap block unreachable at exit,
// so that the valgrind check proves it still recognises both in valgrind's report.
#include <fcntl.h>

#include <cstdlib>

namespace {

// Written through a volatile pointer so the compiler keeps the allocation.
char* volatile lastBlock = nullptr;

}  // namespace

int main() {
  if (::open("/dev/null", O_RDONLY | O_CLOEXEC) != 3) {
    return 1;
  }
  lastBlock = static_cast<char*>(std::malloc(64));
  lastBlock = nullptr;
  return 0;
}
