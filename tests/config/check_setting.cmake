# Runs the product-settings validation in script mode with the -D values given on the command
# line, so a test can show which settings a configure accepts and which it refuses.
#   cmake -DOUT_DIR=<dir> -D<SETTING>=<value> -P check_setting.cmake
set(CMAKE_BINARY_DIR "${OUT_DIR}")
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/ProductSettings.cmake)
message(STATUS "settings accepted")
