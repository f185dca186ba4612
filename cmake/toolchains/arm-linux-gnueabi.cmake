# Cross build for the device's CPU family: 32-bit ARM Linux (EABI, soft float) with Debian's
# g++-arm-linux-gnueabi. A 64-bit host hides the mistakes that matter on the device: 32-bit time_t,
# size_t, ssize_t and long, 64-bit inode and size fields in a struct stat that is not naturally 64-bit.
#
# The C library, libstdc++ and libgcc_s are the cross compiler's own, under /usr/arm-linux-gnueabi
# (host packages that g++-arm-linux-gnueabi depends on). GoogleTest and BoringSSL's libcrypto come
# from ARM_SYSROOT (cache variable, required), the directory scripts/build-arm-sysroot.sh fills in
# the build tree; nothing of the host's own library directories is searched.
#
# The programs name the cross C library's loader and directory, which exist wherever the host's
# /usr does (the simulated device's root binds it; the ARM machine's payload carries them at the
# same path), so qemu-arm runs them without `-L`: qemu redirects every absolute path the guest
# opens to the `-L` directory whenever the name exists there, and "/" always does, so a walk from
# the root would silently start in the cross sysroot.
#
#   cmake -S . -B build/arm -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabi.cmake \
#     -DARM_SYSROOT=build/arm-sysroot

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)

# try_compile projects read the toolchain again without the cache: hand the path on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ARM_SYSROOT)
if(NOT ARM_SYSROOT OR NOT IS_DIRECTORY "${ARM_SYSROOT}")
  message(FATAL_ERROR "ARM_SYSROOT must name an existing directory (scripts/build-arm-sysroot.sh prepares it); "
                      "got '${ARM_SYSROOT}'")
endif()

set(ARM_CROSS_LIBRARY_DIR /usr/arm-linux-gnueabi/lib)
# DT_RPATH rather than DT_RUNPATH: it also holds for the libraries' own dependencies (libstdc++'s
# libm and libgcc_s) and for a preloaded library.
set(ARM_RUNTIME_LINK_FLAGS "-Wl,--disable-new-dtags -Wl,-rpath,${ARM_CROSS_LIBRARY_DIR}")
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-Wl,--dynamic-linker=${ARM_CROSS_LIBRARY_DIR}/ld-linux.so.3 ${ARM_RUNTIME_LINK_FLAGS}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${ARM_RUNTIME_LINK_FLAGS}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${ARM_RUNTIME_LINK_FLAGS}")

# Debian's multiarch layout inside the sysroot (usr/lib/arm-linux-gnueabi/cmake/GTest); packages
# and libraries only from there.
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH ${ARM_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# BoringSSL's static libcrypto and its headers (cmake/Crypto.cmake).
set(BORINGSSL_INCLUDE_DIR ${ARM_SYSROOT}/boringssl/include CACHE PATH "")
set(BORINGSSL_CRYPTO_LIBRARY ${ARM_SYSROOT}/boringssl/lib/libcrypto.a CACHE FILEPATH "")

set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm)
