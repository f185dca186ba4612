# Runs the product-settings and link-mode validation in script mode with the -D values given on
# the command line, so a test can show which settings a configure accepts and which it refuses.
#   cmake -DOUT_DIR=<dir> -D<SETTING>=<value> -P check_setting.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/check_product_settings.cmake)
# An accepted link mode goes on to change the crypto library's target, which script mode does
# not have; only a case that names a mode reads the module, and every such case is a refusal.
if(DEFINED PREFLIGHT_STATIC)
  include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/StaticLink.cmake)
endif()
message(STATUS "settings accepted")
