// The machine identifier answered as the device's serial number.
//
// Windows keeps it as the registry value MachineId under
// HKLM\SOFTWARE\Microsoft\SQMClient. Here the same value is read from the
// registry store; where it is missing, a stable identifier is derived from
// /etc/machine-id with a keyed hash (HMAC-SHA-256), so the answer stays the
// same across runs without exposing the machine id itself.
#pragma once

#include <string>

#include "platform/registry.h"

namespace platform {

// The registry value as stored (braces included), else the derived
// identifier in the same braced GUID form, else the empty text.
std::wstring machineIdentifier(RegistryStore& store = RegistryStore::instance());

// The derived form for a given machine id text (exposed for tests).
std::wstring derivedMachineIdentifier(const std::string& machineId);

}  // namespace platform
