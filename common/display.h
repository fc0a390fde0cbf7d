// SPDX-License-Identifier: GPL-3.0-or-later
// Showing disc bytes and outside text on the console without letting them reach the terminal
// as control sequences: a directory name or type field (disc bytes may be anything, attribute
// bits included) and a path from the command line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quarneld {

inline constexpr std::size_t shown_field_max = 8; // the name field; the type field has 3

// A shown field: exactly as many characters as the field has bytes, then a zero.
using shown_field = std::array<char, shown_field_max + 1>;

// What a zero byte in a field means: the end of the field (the messages' rule: the rest is
// blanks), or a byte like any other control character, shown as '?' (the listing's rule: it
// shows names as the output disc will hold them).
enum class zero_byte { ends_field, shown };

// Each byte is shown with bit 7 cleared; a byte that is then a control character (below
// 0x20, or 0x7F) is shown as '?'. A zero byte is treated as `zero` says. At most
// shown_field_max bytes are shown.
shown_field show_field(std::span<const uint8_t> field, zero_byte zero = zero_byte::ends_field);

// A directory entry's 8 name bytes and 3 type bytes (its bytes 1 to 11), each field shown
// as show_field shows it.
inline constexpr std::size_t shown_name_bytes = 8;
inline constexpr std::size_t shown_type_bytes = 3;
struct shown_name {
    shown_field name;
    shown_field type;
};
shown_name show_name(std::span<const uint8_t, shown_name_bytes + shown_type_bytes> name_type,
                     zero_byte zero = zero_byte::ends_field);

// A path from the command line as a message shows it: each byte below 0x20, and 0x7F, as
// '?'; every other byte as it stands, so that UTF-8 names stay readable.
std::string show_path(const char* path);

} // namespace quarneld
