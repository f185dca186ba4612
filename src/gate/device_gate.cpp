#include "gate/device_gate.h"

#include <unistd.h>

#include <string>

#include "base/failure.h"
#include "gate/kernel_file.h"
#include "platform/system_property.h"
#include "product_settings.h"

namespace ota {

void checkDeviceGate(bool checkBootIdentity) {
  // Both ids: a set-uid binary started by another user has euid 0 but a foreign real uid.
  require(::getuid() == 0 && ::geteuid() == 0, "actual_root_required");

  require(readSystemProperty("ro.build.version.sdk") == "19" &&
              readSystemProperty("ro.product.model") == settings::kExpectedModel,
          "exact_sdk19_model_required");

  if (!checkBootIdentity) {
    return;
  }
  // Each file is read only once the previous one matched; a refusal inside readKernelFile
  // leaves with its own code.
  require(readKernelFile("/proc/sys/kernel/random/boot_id") == settings::kExpectedBootId,
          "exact_boot_mac_gate0_required");
  require(readKernelFile("/sys/class/net/eth0/address") == settings::kExpectedEth0Mac, "exact_boot_mac_gate0_required");
  require(readKernelFile("/sys/class/remount/need_remount") == "0", "exact_boot_mac_gate0_required");
}

}  // namespace ota
