# SHA-256 comes from BoringSSL's libcrypto (Debian's android-libboringssl-dev) by default,
# or from OpenSSL's libcrypto. Both offer the same SHA256_* calls under <openssl/sha.h>.
set(PREFLIGHT_CRYPTO "boringssl" CACHE STRING "SHA-256 provider: boringssl or openssl")
set_property(CACHE PREFLIGHT_CRYPTO PROPERTY STRINGS boringssl openssl)

add_library(ota_crypto INTERFACE)
if(PREFLIGHT_CRYPTO STREQUAL "boringssl")
  find_path(BORINGSSL_INCLUDE_DIR openssl/is_boringssl.h
            PATHS /usr/include/android NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  # Debian's -dev package (headers and the unversioned libcrypto.so link) can be installed for one
  # architecture only; a cross build uses the host's headers, which are the same for every
  # architecture, and links the target architecture's runtime library by its versioned name.
  find_library(BORINGSSL_CRYPTO_LIBRARY NAMES crypto libcrypto.so.0
               PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT BORINGSSL_INCLUDE_DIR OR NOT BORINGSSL_CRYPTO_LIBRARY)
    message(FATAL_ERROR "PREFLIGHT_CRYPTO=boringssl needs Debian's android-libboringssl-dev "
                        "(headers in /usr/include/android, library in "
                        "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android)")
  endif()
  target_include_directories(ota_crypto SYSTEM BEFORE INTERFACE ${BORINGSSL_INCLUDE_DIR})
  target_link_libraries(ota_crypto INTERFACE ${BORINGSSL_CRYPTO_LIBRARY})
elseif(PREFLIGHT_CRYPTO STREQUAL "openssl")
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  target_link_libraries(ota_crypto INTERFACE OpenSSL::Crypto)
  # OpenSSL 3 marks the SHA256_* calls deprecated; they are exactly the calls this program uses.
  target_compile_definitions(ota_crypto INTERFACE OPENSSL_SUPPRESS_DEPRECATED)
else()
  message(FATAL_ERROR "PREFLIGHT_CRYPTO must be 'boringssl' or 'openssl'; got '${PREFLIGHT_CRYPTO}'")
endif()
