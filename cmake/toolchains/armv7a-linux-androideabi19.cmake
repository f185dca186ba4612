# The device build: armeabi-v7a at API level 19 (Android 4.4, bionic), with Debian's clang-14 and
# lld-14 in place of the NDK r25c's compiler of the same LLVM version.
#
# CMake's own Android platform looks for an NDK and stops without one, so this is a Linux cross
# toolchain that sets ANDROID by hand (src/CMakeLists.txt selects the property service with it).
#
# ANDROID_DEVICE_SYSROOT (cache variable, required) names a directory laid out as the NDK's
# unified sysroot: usr/include (the committed bionic headers of device-platform/), and
# usr/lib/arm-linux-androideabi/19 with crtbegin_dynamic.o, crtend_android.o and the API-19 stub
# libraries libc.so, libm.so, libdl.so, and usr/lib/arm-linux-androideabi with libc++.a, libc++abi.a
# and libunwind.a. scripts/build-device.sh assembles it in the build tree from the committed headers,
# the generated stubs and the runtimes it builds; with that layout clang's driver places the start
# and end objects, the C library, the builtins and the unwinder exactly as for an NDK build.
# ANDROID_DEVICE_RESOURCE_DIR is the clang resource directory holding the ARM Android builtins, and
# ANDROID_DEVICE_CXX_INCLUDE the libc++ headers built with those runtimes.
#
#   cmake -S . -B build/android -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armv7a-linux-androideabi19.cmake \
#     -DANDROID_DEVICE_SYSROOT=... -DANDROID_DEVICE_RESOURCE_DIR=... -DANDROID_DEVICE_CXX_INCLUDE=...

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7-a)
set(ANDROID ON)
set(ANDROID_PLATFORM_LEVEL 19)
set(ANDROID_ABI armeabi-v7a)

# try_compile projects read the toolchain again without the cache: hand the paths on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ANDROID_DEVICE_SYSROOT ANDROID_DEVICE_RESOURCE_DIR
     ANDROID_DEVICE_CXX_INCLUDE)
foreach(var ANDROID_DEVICE_SYSROOT ANDROID_DEVICE_RESOURCE_DIR ANDROID_DEVICE_CXX_INCLUDE)
  if(NOT ${var} OR NOT IS_DIRECTORY "${${var}}")
    message(FATAL_ERROR "${var} must name an existing directory (scripts/build-device.sh prepares it); "
                        "got '${${var}}'")
  endif()
endforeach()

set(ANDROID_DEVICE_TRIPLE armv7a-linux-androideabi19)
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_COMPILER_TARGET ${ANDROID_DEVICE_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${ANDROID_DEVICE_TRIPLE})
set(CMAKE_ASM_COMPILER_TARGET ${ANDROID_DEVICE_TRIPLE})
set(CMAKE_SYSROOT ${ANDROID_DEVICE_SYSROOT})
set(CMAKE_AR llvm-ar-14 CACHE FILEPATH "")
set(CMAKE_RANLIB llvm-ranlib-14 CACHE FILEPATH "")
set(CMAKE_STRIP llvm-strip-14 CACHE FILEPATH "")

# The NDK r25c's flags for armeabi-v7a below API 29, without NEON (ANDROID_ARM_NEON=FALSE): the
# device class guarantees VFPv3-D16 only, and nothing here needs NEON. Clang's Android target
# already defaults to PIE and, below API 29, to emulated TLS (the 4.4 loader has no ELF TLS).
set(ANDROID_DEVICE_COMPILE_FLAGS
    "-march=armv7-a -mthumb -mfpu=vfpv3-d16 -mfloat-abi=softfp -DANDROID -fdata-sections -ffunction-sections \
-funwind-tables -fstack-protector-strong -no-canonical-prefixes -D_FORTIFY_SOURCE=2 -Wformat \
-Werror=format-security -resource-dir ${ANDROID_DEVICE_RESOURCE_DIR}")
# Every directory a path could come from (__FILE__ in a source or a header) becomes a fixed name, so
# that the same commit and profile give the same bytes in any checkout and build directory. Clang
# tries the longer of two nested prefixes first.
string(APPEND ANDROID_DEVICE_COMPILE_FLAGS
       " -ffile-prefix-map=${CMAKE_SOURCE_DIR}/= -ffile-prefix-map=${CMAKE_BINARY_DIR}/="
       " -ffile-prefix-map=${ANDROID_DEVICE_SYSROOT}/=sysroot/"
       " -ffile-prefix-map=${ANDROID_DEVICE_RESOURCE_DIR}/=resource-dir/"
       " -ffile-prefix-map=${ANDROID_DEVICE_CXX_INCLUDE}/=c++/v1/")
set(CMAKE_C_FLAGS_INIT "${ANDROID_DEVICE_COMPILE_FLAGS}")
# Only the libc++ built for the device: Debian's clang would otherwise prefer its own libc++
# headers, configured for glibc.
set(CMAKE_CXX_FLAGS_INIT "${ANDROID_DEVICE_COMPILE_FLAGS} -nostdinc++ -isystem ${ANDROID_DEVICE_CXX_INCLUDE}")

# The linker by its full name: with -no-canonical-prefixes, -fuse-ld=lld alone looks for "ld.lld" beside
# /usr/bin/clang++-14, which only Debian's unversioned lld package puts there; lld-14 has ld.lld-14.
set(ANDROID_DEVICE_LINKER /usr/bin/ld.lld-14)
if(NOT EXISTS ${ANDROID_DEVICE_LINKER})
  message(FATAL_ERROR "${ANDROID_DEVICE_LINKER} is missing: the device build links with Debian's lld-14")
endif()

# --hash-style=both keeps DT_HASH, the only hash table the 4.4 loader reads (it ignores
# DT_GNU_HASH); -z now and relro because that loader binds everything at load time anyway.
set(ANDROID_DEVICE_LINK_FLAGS
    "-fuse-ld=lld --ld-path=${ANDROID_DEVICE_LINKER} -stdlib=libc++ --rtlib=compiler-rt --unwindlib=libunwind -static-libstdc++ -Wl,--build-id=sha1 \
-Wl,--no-rosegment -Wl,--fatal-warnings -Wl,--no-undefined -Wl,--hash-style=both -Wl,-z,noexecstack \
-Wl,-z,relro -Wl,-z,now -Wl,--exclude-libs,libunwind.a -Wl,--exclude-libs,libgcc.a -Qunused-arguments")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${ANDROID_DEVICE_LINK_FLAGS} -Wl,--gc-sections")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${ANDROID_DEVICE_LINK_FLAGS}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${ANDROID_DEVICE_LINK_FLAGS}")
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

# Nothing of the host may be found for the device: libraries and headers only from the sysroot
# or from paths given explicitly (the crypto library).
set(CMAKE_FIND_ROOT_PATH ${ANDROID_DEVICE_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
