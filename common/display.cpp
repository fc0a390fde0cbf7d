// SPDX-License-Identifier: GPL-3.0-or-later
#include "common/display.h"

namespace quarneld {

namespace {

constexpr uint8_t attribute_bit = 0x80;
constexpr uint8_t first_printable = 0x20;
constexpr uint8_t delete_char = 0x7F;

} // namespace

shown_field show_field(std::span<const uint8_t> field) {
    shown_field text{};
    const std::size_t width = field.size() < shown_field_max ? field.size() : shown_field_max;
    bool ended = false;
    for (std::size_t i = 0; i < width; ++i) {
        const uint8_t b = field[i];
        if (b == 0) {
            ended = true;
        }
        const uint8_t low = b & static_cast<uint8_t>(~attribute_bit);
        char c = ' ';
        if (!ended) {
            c = (low < first_printable || low == delete_char) ? '?' : static_cast<char>(low);
        }
        text[i] = c;
    }
    text[width] = '\0';
    return text;
}

shown_name show_name(std::span<const uint8_t, shown_name_bytes + shown_type_bytes> name_type) {
    return {show_field(name_type.first<shown_name_bytes>()),
            show_field(name_type.last<shown_type_bytes>())};
}

} // namespace quarneld
