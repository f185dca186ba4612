// The exact-device, exact-boot and real-root preconditions.
#pragma once

namespace ota {

// Returns when real and effective uid are 0, the SDK level is "19" and the model is the
// expected one, and (when checkBootIdentity) boot id, eth0 MAC and remount flag "0" match.
// Throws a policy code at the first group that does not hold.
void checkDeviceGate(bool checkBootIdentity);

}  // namespace ota
