# Build-time product settings. Other tooling builds the program with its own values,
# so the variable names are an interface; each value is checked for its exact form here,
# before anything is compiled, and then compiled in as a constant.
# A whole profile can be given at once with `cmake -C profile.cmake`.

include(${CMAKE_CURRENT_LIST_DIR}/../profiles/default.cmake)

# Replaces every character of `value` that matches `charClass` with "x", so that the
# shape of a fixed-length text can be compared with one literal.
function(_preflight_shape value charClass outVar)
  string(REGEX REPLACE "${charClass}" "x" shape "${value}")
  set(${outVar} "${shape}" PARENT_SCOPE)
endfunction()

function(_preflight_require_shape name charClass expectedShape form)
  _preflight_shape("${${name}}" "${charClass}" shape)
  if(NOT shape STREQUAL expectedShape)
    message(FATAL_ERROR "${name} must be ${form}; got '${${name}}'")
  endif()
endfunction()

set(_hex64 "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx")

_preflight_require_shape(PREFLIGHT_EXPECTED_MODEL "[A-Z0-9_]" "xxxxxxxxxxxxxxxxxxx"
  "19 characters of A-Z, 0-9 and _")
_preflight_require_shape(PREFLIGHT_EXPECTED_BOOT_ID "[0-9a-f]" "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"
  "a 36-character lowercase UUID (8-4-4-4-12 hexadecimal digits)")
_preflight_require_shape(PREFLIGHT_EXPECTED_ETH0_MAC "[0-9a-f]" "xx:xx:xx:xx:xx:xx"
  "17 characters: six lowercase hexadecimal pairs joined by ':'")
foreach(_digest PREFLIGHT_SOURCE_SHA256 PREFLIGHT_TARGET_SHA256
                PREFLIGHT_STORE_HEADER_SHA256 PREFLIGHT_WORKSPACE_HEADER_SHA256)
  _preflight_require_shape(${_digest} "[0-9a-f]" "${_hex64}" "64 lowercase hexadecimal characters")
endforeach()

if(NOT PREFLIGHT_SOURCE_SIZE MATCHES "^(0|[1-9][0-9]*)$")
  message(FATAL_ERROR "PREFLIGHT_SOURCE_SIZE must be a decimal byte count without sign or leading zeros; "
                      "got '${PREFLIGHT_SOURCE_SIZE}'")
endif()
string(LENGTH "${PREFLIGHT_SOURCE_SIZE}" _sizeDigits)
if(_sizeDigits GREATER 19 OR (_sizeDigits EQUAL 19 AND PREFLIGHT_SOURCE_SIZE STRGREATER "9223372036854775807"))
  message(FATAL_ERROR "PREFLIGHT_SOURCE_SIZE must be a decimal byte count that fits a signed 64-bit size; "
                      "got '${PREFLIGHT_SOURCE_SIZE}'")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/product_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/product_settings.h @ONLY)
