// Stand-in for the one declaration of Android's <sys/system_properties.h> that
// src/platform/system_property_android.cpp uses, so that the Android-only source is at least
// compiled on a machine without the Android NDK (scripts/test-arm.sh). It is never linked or
// run: the real function and header come from the NDK in a device build.
#pragma once

#define PROP_VALUE_MAX 92

extern "C" int __system_property_get(const char* name, char* value);
