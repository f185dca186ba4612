# Cross build for the device's CPU family: 32-bit ARM Linux (EABI, soft float) with Debian's
# g++-arm-linux-gnueabi and the armel multiarch libraries (scripts/test-arm.sh installs them).
# A 64-bit host hides the mistakes that matter on the device: 32-bit time_t, size_t, ssize_t
# and long, 64-bit inode and size fields in a struct stat that is not naturally 64-bit.
#
# Built programs and tests run through qemu-arm with the armel multiarch C library of the host
# (libc6:armel: the loader /lib/ld-linux.so.3 and /lib/arm-linux-gnueabi), never with `-L`: qemu
# redirects every absolute path the guest opens to the `-L` directory whenever the name exists
# there, and "/" always does, so a walk from the root would silently start in the cross sysroot.
#
#   cmake -S . -B build/arm -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabi.cmake

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)

# Debian's multiarch layout keeps the armel libraries and CMake packages (GoogleTest, BoringSSL)
# under /usr/lib/arm-linux-gnueabi of the host itself, so no separate sysroot is searched: the
# library architecture alone keeps find_library and find_package on the armel directories.
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabi)

set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm)
