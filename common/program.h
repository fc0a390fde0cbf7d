// SPDX-License-Identifier: GPL-3.0-or-later
// The program's name: as --version and the JSON report give it, and in capitals as the usage
// text's syntax line has it.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace quarneld {

inline constexpr std::string_view program_name = "quarneld";

// The name in capitals, ended by a zero byte.
inline constexpr std::array<char, program_name.size() + 1> program_name_caps = [] {
    std::array<char, program_name.size() + 1> caps{};
    for (std::size_t i = 0; i < program_name.size(); ++i) {
        const char c = program_name[i];
        caps[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return caps;
}();

} // namespace quarneld
