// Whether a name still refers to the file that was checked: the device and inode number of
// an entry are what a removal by name re-checks, because between the check and the removal
// another file may have been moved in under that name.
#pragma once

#include <sys/stat.h>

namespace ota {

// The same file: the same device and inode number.
bool sameFile(const struct stat& a, const struct stat& b);

// `name` in the directory `dirFd`, not followed if it is a link, is the file `checked`. False
// also when it cannot be looked at; errno is then that of the look.
bool nameRefersTo(int dirFd, const char* name, const struct stat& checked);

}  // namespace ota
