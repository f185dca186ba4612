# Checks product settings by the configure step's own rules, in script mode, so that tools reading
# values from elsewhere (a device, a release file) refuse exactly what a configure would refuse:
#   cmake -DOUT_DIR=<dir> [-DPROFILE=<profile.cmake>] [-D<SETTING>=<value>...] -P cmake/check_product_settings.cmake
# PROFILE is read as `cmake -C` reads it; a setting given nowhere keeps its default. (A -D value loses
# its trailing whitespace on CMake's command line; a profile keeps every byte.) A refusal names the
# variable and its form.
set(CMAKE_BINARY_DIR "${OUT_DIR}")
if(DEFINED PROFILE)
  include("${PROFILE}")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/ProductSettings.cmake)
