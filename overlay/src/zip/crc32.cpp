/*
 * Extends a CRC-32 with zlib's crc32, feeding at most 1 GiB per call because zlib takes a 32-bit
 * length; starting from 0 gives the plain CRC of the bytes.
 */
#include "halvo/overlay/zip/crc32.hpp"

#include <zlib.h>

#include <algorithm>

namespace halvo::overlay::zip {

std::uint32_t crc32_update(std::uint32_t crc, std::span<const unsigned char> bytes) {
  uLong c = crc;
  while (!bytes.empty()) {
    const std::size_t n = std::min<std::size_t>(bytes.size(), 1u << 30);
    c = ::crc32(c, bytes.data(), static_cast<uInt>(n));
    bytes = bytes.subspan(n);
  }
  return static_cast<std::uint32_t>(c);
}

}  // namespace halvo::overlay::zip
