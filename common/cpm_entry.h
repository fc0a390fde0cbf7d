// SPDX-License-Identifier: GPL-3.0-or-later
// The CP/M directory entry (32 bytes), as both discs hold it: the source disc's directory and
// the output disc's. Each side reads it with rules of its own; the layout, the attribute bit,
// the unused entry and the file users' range are the same on both.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarneld {

inline constexpr std::size_t entry_size = 32;
inline constexpr std::size_t name_type_len = 11; // 8 name bytes then 3 type bytes

namespace entry_at {
inline constexpr std::size_t user = 0;
inline constexpr std::size_t name = 1;
inline constexpr std::size_t type = 9;
inline constexpr std::size_t ex = 12; // extent number, low part (0-31)
inline constexpr std::size_t s1 = 13; // bytes used in the last record, 0 = full
inline constexpr std::size_t s2 = 14; // extent number, high part
inline constexpr std::size_t rc = 15; // records in the entry's last 16K extent
inline constexpr std::size_t al = 16; // block numbers, 16 of one byte or 8 of two
inline constexpr std::size_t al_len = 16;
} // namespace entry_at

// The attribute bits: bit 7 of the three type bytes.
namespace attribute_at {
inline constexpr std::size_t read_only = entry_at::type;
inline constexpr std::size_t system = entry_at::type + 1;
inline constexpr std::size_t archive = entry_at::type + 2;
} // namespace attribute_at
inline constexpr uint8_t attribute_flag = 0x80;

// The user byte of an unused entry, and the user numbers a file's entry holds: 0 to 15. Other
// user bytes are each disc's own (labels, datestamps).
inline constexpr uint8_t user_unused = 0xE5;
inline constexpr int max_user = 15;

inline constexpr int records_per_extent = 128; // 16384 bytes in 128-byte records
inline constexpr int record_size = 128;
inline constexpr int extent_bytes = records_per_extent * record_size;

// The entry's extent number, EX + 32 * S2.
inline int entry_extent(const uint8_t* e) {
    return e[entry_at::ex] + 32 * e[entry_at::s2];
}

} // namespace quarneld
