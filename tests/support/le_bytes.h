// SPDX-License-Identifier: GPL-3.0-or-later
// Reading the four-byte little-endian fields the program writes (the PLUS3DOS header's total
// length, a DOS entry's size), for tests and fuzzers that check them.
#pragma once

#include <cstdint>

namespace testutil {

inline uint32_t get_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

} // namespace testutil
