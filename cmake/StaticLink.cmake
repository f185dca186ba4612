# How ota-preflight links its runtime. Start-up is most of a run on small files, and most of
# start-up is the dynamic loader mapping and relocating libstdc++ and libcrypto:
#   OFF      everything shared (the C library, libstdc++, libgcc_s, libcrypto)
#   runtime  libstdc++ and libgcc linked in (-static-libstdc++ -static-libgcc); libcrypto and the
#            C library stay shared
#   full     one static position-independent executable (-static-pie, so the program keeps
#            address space randomisation); needs PREFLIGHT_CRYPTO=openssl, because Debian ships
#            BoringSSL's libcrypto only as a shared library while OpenSSL's comes as libcrypto.a
# Only the program (and the benchmark's baseline program) is linked this way; the tests keep
# shared linking, which their system call interposer relies on.
set(PREFLIGHT_STATIC "OFF" CACHE STRING "Static linking of ota-preflight: OFF, runtime or full")
set_property(CACHE PREFLIGHT_STATIC PROPERTY STRINGS OFF runtime full)

if(PREFLIGHT_STATIC STREQUAL "full")
  if(NOT PREFLIGHT_CRYPTO STREQUAL "openssl")
    message(FATAL_ERROR "PREFLIGHT_STATIC=full needs PREFLIGHT_CRYPTO=openssl: there is no static "
                        "BoringSSL libcrypto to link (Debian's android-libboringssl-dev is shared only)")
  endif()
  find_library(PREFLIGHT_OPENSSL_CRYPTO_STATIC NAMES libcrypto.a)
  if(NOT PREFLIGHT_OPENSSL_CRYPTO_STATIC)
    message(FATAL_ERROR "PREFLIGHT_STATIC=full needs OpenSSL's libcrypto.a (Debian's libssl-dev)")
  endif()
  # The shared library found by Crypto.cmake cannot go into a static executable; the archive
  # offers the same SHA256_* calls under the same headers. The tests link it too, which
  # changes nothing for them but the size of the executables.
  set_property(TARGET ota_crypto PROPERTY INTERFACE_LINK_LIBRARIES ${PREFLIGHT_OPENSSL_CRYPTO_STATIC})
elseif(NOT PREFLIGHT_STATIC STREQUAL "OFF" AND NOT PREFLIGHT_STATIC STREQUAL "runtime")
  message(FATAL_ERROR "PREFLIGHT_STATIC must be OFF, runtime or full; got '${PREFLIGHT_STATIC}'")
endif()

# Applies the chosen link mode to one executable target.
function(preflight_apply_link_mode target)
  if(PREFLIGHT_STATIC STREQUAL "runtime")
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  elseif(PREFLIGHT_STATIC STREQUAL "full")
    target_link_options(${target} PRIVATE -static-pie)
  endif()
endfunction()

# The program's target is defined later, in src/app; apply the mode once every directory has
# been read.
cmake_language(DEFER CALL preflight_apply_link_mode ota-preflight)
