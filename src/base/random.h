// Random bytes and ids from the system's cryptographic generator (OpenSSL).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"

namespace base {

// Fills `out`; fails only when the generator cannot be seeded.
Status random_bytes(std::span<std::uint8_t> out);

// 32 lowercase hex digits from 16 random bytes.
Result<std::string> random_hex_id();

}  // namespace base
