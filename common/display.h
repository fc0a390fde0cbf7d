// SPDX-License-Identifier: GPL-3.0-or-later
// Showing a directory name or type field on the console without letting its bytes reach the
// terminal as they are: disc bytes may be anything, attribute bits included.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quarneld {

inline constexpr std::size_t shown_field_max = 8; // the name field; the type field has 3

// A shown field: exactly as many characters as the field has bytes, then a zero.
using shown_field = std::array<char, shown_field_max + 1>;

// Each byte is shown with bit 7 cleared; a byte that is then a control character (below
// 0x20, or 0x7F) is shown as '?'. A zero byte ends the field, and the rest is blanks.
// At most shown_field_max bytes are shown.
shown_field show_field(std::span<const uint8_t> field);

// A directory entry's 8 name bytes and 3 type bytes (its bytes 1 to 11), each field shown
// as show_field shows it.
inline constexpr std::size_t shown_name_bytes = 8;
inline constexpr std::size_t shown_type_bytes = 3;
struct shown_name {
    shown_field name;
    shown_field type;
};
shown_name show_name(std::span<const uint8_t, shown_name_bytes + shown_type_bytes> name_type);

} // namespace quarneld
