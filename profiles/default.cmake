# Default product profile: the values the program is built with when nothing else is given.
# A real device build replaces all of them, either with -D options or with a whole profile
# file passed as `cmake -C my-profile.cmake`. Every value is checked for its form at configure time.
#
# The placeholders below describe no real device; a program built with them refuses to run anywhere
# (the boot id and MAC address match no machine).

set(PREFLIGHT_EXPECTED_MODEL "VELMOR417_TARNWYK_1" CACHE STRING
    "Expected ro.product.model: 19 characters of A-Z, 0-9 and _")
set(PREFLIGHT_EXPECTED_BOOT_ID "00000000-0000-4000-8000-000000000000" CACHE STRING
    "Expected /proc/sys/kernel/random/boot_id: lowercase UUID 8-4-4-4-12")
set(PREFLIGHT_EXPECTED_ETH0_MAC "02:00:00:00:00:00" CACHE STRING
    "Expected /sys/class/net/eth0/address: six lowercase hex pairs joined by ':'")
set(PREFLIGHT_SOURCE_SHA256 "0000000000000000000000000000000000000000000000000000000000000000" CACHE STRING
    "SHA-256 of the expected /system/bin/archivemanager (64 lowercase hex)")
set(PREFLIGHT_TARGET_SHA256 "1111111111111111111111111111111111111111111111111111111111111111" CACHE STRING
    "SHA-256 of the replacement executable (64 lowercase hex)")
set(PREFLIGHT_STORE_HEADER_SHA256 "2222222222222222222222222222222222222222222222222222222222222222" CACHE STRING
    "Store header digest reported and written into the fixture intent (64 lowercase hex)")
set(PREFLIGHT_WORKSPACE_HEADER_SHA256 "3333333333333333333333333333333333333333333333333333333333333333" CACHE STRING
    "Workspace header digest reported verbatim (64 lowercase hex)")
set(PREFLIGHT_SOURCE_SIZE "1" CACHE STRING
    "Exact byte size of the expected /system/bin/archivemanager (decimal)")
