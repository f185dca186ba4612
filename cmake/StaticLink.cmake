# How ota-preflight links its runtime. On small files start-up is most of a run, and most of
# start-up is the dynamic loader mapping and relocating libstdc++ and libcrypto:
#   OFF   everything shared (the C library, libstdc++, libgcc_s, libcrypto): the default build
#   full  one static position-independent executable (-static-pie), the device-like link: no
#         dynamic loader, and the program keeps address space randomisation of its own image. It
#         relocates itself at start (some 18,000 relative relocations, most of them libcrypto's),
#         so the relocations are packed (DT_RELR) when the linker can.
# The static mode needs PREFLIGHT_CRYPTO=openssl: Debian ships BoringSSL's libcrypto only as a
# shared library, OpenSSL's also as libcrypto.a. Only the program (and the benchmark's baseline
# program) is linked this way; the tests keep shared runtime libraries, which their system call
# interposer relies on.
set(PREFLIGHT_STATIC "OFF" CACHE STRING "Static linking of ota-preflight: OFF or full")
set_property(CACHE PREFLIGHT_STATIC PROPERTY STRINGS OFF full)

# Checked before anything else, so that a mode this project no longer builds stops the configure
# with the list of the ones it does rather than building something else.
if(NOT PREFLIGHT_STATIC STREQUAL "OFF" AND NOT PREFLIGHT_STATIC STREQUAL "full")
  message(FATAL_ERROR "PREFLIGHT_STATIC must be OFF (shared) or full (static-pie with OpenSSL's libcrypto.a); "
                      "got '${PREFLIGHT_STATIC}'")
endif()

if(PREFLIGHT_STATIC STREQUAL "full")
  if(NOT PREFLIGHT_CRYPTO STREQUAL "openssl")
    message(FATAL_ERROR "PREFLIGHT_STATIC=${PREFLIGHT_STATIC} needs PREFLIGHT_CRYPTO=openssl: there is no static "
                        "BoringSSL libcrypto to link (Debian's android-libboringssl-dev is shared only)")
  endif()
  find_library(PREFLIGHT_OPENSSL_CRYPTO_STATIC NAMES libcrypto.a)
  if(NOT PREFLIGHT_OPENSSL_CRYPTO_STATIC)
    message(FATAL_ERROR "PREFLIGHT_STATIC=${PREFLIGHT_STATIC} needs OpenSSL's libcrypto.a (Debian's libssl-dev)")
  endif()
  # The shared library found by Crypto.cmake cannot go into a static executable; the archive
  # offers the same SHA256_* calls under the same headers. The tests link it too, which changes
  # nothing for them but the size of their executables.
  set_property(TARGET ota_crypto PROPERTY INTERFACE_LINK_LIBRARIES ${PREFLIGHT_OPENSSL_CRYPTO_STATIC})
  # Needs binutils 2.38 and a C library that applies packed relocations itself (glibc 2.36).
  include(CheckLinkerFlag)
  set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
  check_linker_flag(CXX "LINKER:-z,pack-relative-relocs" PREFLIGHT_LINKER_PACKS_RELOCATIONS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
endif()

# Applies the chosen link mode to one executable target.
function(preflight_apply_link_mode target)
  if(PREFLIGHT_STATIC STREQUAL "full")
    target_link_options(${target} PRIVATE -static-pie)
    if(PREFLIGHT_LINKER_PACKS_RELOCATIONS)
      target_link_options(${target} PRIVATE "LINKER:-z,pack-relative-relocs")
    endif()
  endif()
endfunction()
