# Build-time product settings. Other tooling builds the program with its own values,
# so the variable names are an interface; each value is checked for its exact form here,
# before anything is compiled, and then compiled in as a constant.
# A whole profile can be given at once with `cmake -C profile.cmake`.

include(${CMAKE_CURRENT_LIST_DIR}/../profiles/default.cmake)

# Each form is one anchored pattern matched against the whole value. (CMake's regular expressions
# have no repetition counts, so fixed lengths are spelled out with string(REPEAT).) The value is
# named by its variable, never expanded into the condition, so no value is read as another
# variable's name.
function(_preflight_require_form name pattern form)
  if(NOT ${name} MATCHES "^${pattern}$")
    message(FATAL_ERROR "${name} must be ${form}; got '${${name}}'")
  endif()
endfunction()

set(_hex "[0-9a-f]")
string(REPEAT "${_hex}" 2 _hex2)
string(REPEAT "${_hex}" 4 _hex4)
string(REPEAT "${_hex}" 8 _hex8)
string(REPEAT "${_hex}" 12 _hex12)
string(REPEAT "${_hex}" 64 _hex64)
string(REPEAT "[A-Z0-9_]" 19 _model)

_preflight_require_form(PREFLIGHT_EXPECTED_MODEL "${_model}" "19 characters of A-Z, 0-9 and _")
_preflight_require_form(PREFLIGHT_EXPECTED_BOOT_ID "${_hex8}-${_hex4}-${_hex4}-${_hex4}-${_hex12}"
  "a 36-character lowercase UUID (8-4-4-4-12 hexadecimal digits)")
_preflight_require_form(PREFLIGHT_EXPECTED_ETH0_MAC "${_hex2}:${_hex2}:${_hex2}:${_hex2}:${_hex2}:${_hex2}"
  "17 characters: six lowercase hexadecimal pairs joined by ':'")
foreach(_digest PREFLIGHT_SOURCE_SHA256 PREFLIGHT_TARGET_SHA256
                PREFLIGHT_STORE_HEADER_SHA256 PREFLIGHT_WORKSPACE_HEADER_SHA256)
  _preflight_require_form(${_digest} "${_hex64}" "64 lowercase hexadecimal characters")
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
