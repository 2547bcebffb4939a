// SHA-256 (FIPS 180-4) and HMAC-SHA-256 (RFC 2104) of byte strings, for the
// few keyed hashes the platform layer makes itself (machine_id.h). Here so
// that a program that needs one hash does not map a whole crypto library at
// start-up.
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace platform {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(std::string_view data);
Sha256Digest hmacSha256(std::string_view key, std::string_view data);

}  // namespace platform
