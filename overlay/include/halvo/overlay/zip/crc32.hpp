#pragma once
#include <cstdint>
#include <span>

namespace halvo::overlay::zip {

// Continues a CRC-32 (the zip polynomial) over `bytes`; start with 0.
std::uint32_t crc32_update(std::uint32_t crc, std::span<const unsigned char> bytes);

}  // namespace halvo::overlay::zip
