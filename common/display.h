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

} // namespace quarneld
