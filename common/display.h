// Bytes from a disc shown safely on a terminal.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quarneld {

// A name or type field of a directory entry as text: each byte with bit 7 (a CP/M
// attribute) cleared, and a byte that is then a control character (below 0x20, or 0x7F)
// shown as '?', so that nothing from the disc can reach the terminal as a control sequence.
// A zero byte ends the field, as it ends a C string; the result is zero-terminated.
template <std::size_t Width> std::array<char, Width + 1> shown_field(const uint8_t* bytes) {
    std::array<char, Width + 1> out{};
    for (std::size_t i = 0; i < Width && bytes[i] != 0; ++i) {
        const auto b = static_cast<uint8_t>(bytes[i] & 0x7F);
        out[i] = (b < 0x20 || b == 0x7F) ? '?' : static_cast<char>(b);
    }
    return out;
}

} // namespace quarneld
