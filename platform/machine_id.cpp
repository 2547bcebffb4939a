/*
 * Answers the machine identifier. machineIdentifier prefers a string value from the registry
 * store. Otherwise it reads the first line of a machine-id file, trying a second path when the
 * first is missing or empty, and hands it to derivedMachineIdentifier. That function keys an
 * HMAC-SHA-256 of the id and prints the first 16 digest bytes as a braced, upper-case GUID-shaped
 * text.
 */
#include "platform/machine_id.h"

#include <cstdio>
#include <string>

#include "platform/atomic_file.h"
#include "platform/sha256.h"

namespace platform {
namespace {

const wchar_t kSqmClientKey[] = L"HKLM\\SOFTWARE\\Microsoft\\SQMClient";
// Keys the hash so that the answer cannot be turned back into the machine
// id, nor matched against another product's derivation of it.
const char kDerivationKey[] = "velmo device serial number v1";

std::string firstLineOf(const char* path) {
  // A missing or unreadable file reads as empty. When there is no newline, find returns npos and
  // substr keeps the whole text.
  std::string line = readWholeFile(path).value_or(std::string());
  line = line.substr(0, line.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

}  // namespace

std::wstring derivedMachineIdentifier(const std::string& machineId) {
  const Sha256Digest digest =
      hmacSha256(std::string_view(kDerivationKey, sizeof kDerivationKey - 1), machineId);
  // Braces, 32 hex digits and four dashes make 38 characters plus the terminator, so 64 bytes
  // always hold the text. Only 16 of the digest's 32 bytes are printed.
  char text[64];
  std::snprintf(text, sizeof text,
                "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", digest[0],
                digest[1], digest[2], digest[3], digest[4], digest[5], digest[6], digest[7],
                digest[8], digest[9], digest[10], digest[11], digest[12], digest[13], digest[14],
                digest[15]);
  // The text is ASCII only, so each char widens to one wchar_t unchanged.
  return std::wstring(text, text + std::char_traits<char>::length(text));
}

std::wstring machineIdentifier(RegistryStore& store) {
  if (auto value = store.get(kSqmClientKey, L"MachineId", RegView::k64)) {
    // A MachineId of any other type is not converted; it falls through to the derived identifier.
    if (value->type == kRegSz || value->type == kRegExpandSz) return regValueText(*value);
  }
  std::string machineId = firstLineOf("/etc/machine-id");
  if (machineId.empty()) machineId = firstLineOf("/var/lib/dbus/machine-id");
  if (machineId.empty()) return std::wstring();
  return derivedMachineIdentifier(machineId);
}

}  // namespace platform
