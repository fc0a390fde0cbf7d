// SPDX-License-Identifier: GPL-3.0-or-later
#include "common/display.h"

#include "common/cpm_entry.h"

namespace quarneld {

namespace {

constexpr uint8_t first_printable = 0x20;
constexpr uint8_t delete_char = 0x7F;

bool is_control(uint8_t b) {
    return b < first_printable || b == delete_char;
}

} // namespace

shown_field show_field(std::span<const uint8_t> field, zero_byte zero) {
    shown_field text{};
    const std::size_t width = field.size() < shown_field_max ? field.size() : shown_field_max;
    bool ended = false;
    for (std::size_t i = 0; i < width; ++i) {
        const uint8_t b = field[i];
        if (b == 0 && zero == zero_byte::ends_field) {
            ended = true;
        }
        const uint8_t low = b & static_cast<uint8_t>(~attribute_flag);
        char c = ' ';
        if (!ended) {
            c = is_control(low) ? '?' : static_cast<char>(low);
        }
        text[i] = c;
    }
    text[width] = '\0';
    return text;
}

shown_name show_name(std::span<const uint8_t, shown_name_bytes + shown_type_bytes> name_type,
                     zero_byte zero) {
    return {show_field(name_type.first<shown_name_bytes>(), zero),
            show_field(name_type.last<shown_type_bytes>(), zero)};
}

std::string show_path(const char* path) {
    std::string shown(path);
    for (char& c : shown) {
        if (is_control(static_cast<uint8_t>(c))) {
            c = '?';
        }
    }
    return shown;
}

} // namespace quarneld
