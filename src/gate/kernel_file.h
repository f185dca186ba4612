// The only reader of the kernel files the device gate compares.
#pragma once

#include <string>

namespace ota {

// Reads one of the three allowlisted procfs/sysfs files and returns its text less one
// trailing line feed. Throws a policy code on every refusal.
std::string readKernelFile(const char* path);

}  // namespace ota
