// The reading core of readKernelFile, separate from its fixed allowlist so that tests can
// hand it descriptors of their own files. Only kernel_file.cpp and its tests include this.
#pragma once

#include <string>

namespace ota {

// Refuses with "kernel_source_metadata_invalid" unless fstat succeeds, the file is a
// regular file owned by uid 0, fstatfs succeeds and the file system type equals `magic`,
// checked in that order.
void requireKernelFileMetadata(int fileFd, long magic);

// Reads `fileFd` to end of file in chunks of at most 1024 bytes and returns the text less
// one trailing line feed. Refuses with "kernel_read_failed" (errno of the read) or, as soon
// as the text exceeds 4096 bytes, "kernel_read_too_large".
std::string readKernelText(int fileFd);

}  // namespace ota
