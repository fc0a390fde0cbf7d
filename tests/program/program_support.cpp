// SPDX-License-Identifier: GPL-3.0-or-later
#include "program_support.h"

#include <algorithm>
#include <string_view>

namespace program {

namespace {

// Builds the values that the suites expect, byte by byte and without calling the program: cpmtools
// names from directory entries, PLUS3DOS headers, and converted source files. expected_xlt puts
// the header from plus3_header in front of the source's data, and raw_directory cuts the directory
// out of a raw copy of an image. Input that is too short comes back unchanged from expected_xlt
// and as an empty result from raw_directory.
std::string trimmed_lower(const uint8_t* p, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = static_cast<char>(p[i] & 0x7F);
        if (c != ' ') {
            s += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
    }
    return s;
}

// Low byte first whatever the host's byte order: 228 is stored as E4 00 00 00.
void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

} // namespace

sf::name_bytes entry_name(const uint8_t* entry) {
    sf::name_bytes n;
    std::copy_n(entry + entry_name_at, n.size(), n.begin());
    return n;
}

std::string cpm_name(int user, const sf::name_bytes& name) {
    return std::to_string(user) + ":" + trimmed_lower(name.data(), 8) + "." +
           trimmed_lower(name.data() + 8, 3);
}

bytes plus3_header(uint32_t total_length, uint8_t type, const std::array<uint8_t, 6>& basic) {
    bytes h(p3::header_len, 0);
    const std::string_view sig = "PLUS3DOS";
    std::copy(sig.begin(), sig.end(), h.begin() + p3::signature);
    h[p3::soft_eof] = 0x1A;
    h[p3::issue] = 0x01;
    h[p3::version] = 0x00;
    put_le32(h.data() + p3::total_length, total_length);
    h[p3::basic_type] = type;
    std::copy(basic.begin(), basic.end(), h.begin() + p3::basic_length);
    // The sum covers bytes 0 to 126 modulo 256, so it has to come after every other field is set.
    unsigned sum = 0;
    for (std::size_t i = 0; i < p3::checksum; ++i) {
        sum += h[i];
    }
    h[p3::checksum] = static_cast<uint8_t>(sum);
    return h;
}

bytes expected_xlt(const bytes& src) {
    // The empty test must come first, since src[0] does not exist in an empty file.
    if (src.empty() || src[0] >= 4) {
        return src;
    }
    const uint8_t type = src[0];
    const std::size_t header = type == 0 ? src_header_program : src_header_other;
    if (src.size() < header) {
        return src;
    }
    // Type 0: length (source bytes 3-4), parameter 1 (1-2), parameter 2 (5-6).
    // Types 1-3: length (1-2), parameter 1 (3-4), no parameter 2.
    const std::array<uint8_t, 6> basic =
        type == 0 ? std::array<uint8_t, 6>{src[3], src[4], src[1], src[2], src[5], src[6]}
                  : std::array<uint8_t, 6>{src[1], src[2], src[3], src[4], 0, 0};
    // The total counts the new header but not the short one: a type 0 source of 107 bytes gives
    // 107 - 7 + 128 = 228.
    bytes out =
        plus3_header(static_cast<uint32_t>(src.size() - header + p3::header_len), type, basic);
    out.insert(out.end(), src.begin() + static_cast<std::ptrdiff_t>(header), src.end());
    return out;
}

bytes data_with_type(std::size_t n, uint32_t seed, uint8_t first) {
    bytes d = sf::pattern(n, seed);
    // With n of 0 there is no first byte to replace, and the result stays empty.
    if (!d.empty()) {
        d[0] = first;
    }
    return d;
}

bytes raw_directory(const std::string& image, const testutil::format_facts& format,
                    const testutil::temp_dir& dir) {
    const bytes raw = testutil::read_file(testutil::to_raw(image, dir));
    const std::size_t at = format.dir_offset();
    // Checked before the iterators are formed, as a range past the end of the copy would be
    // undefined behaviour.
    if (raw.size() < at + format.dir_bytes()) {
        return {};
    }
    return bytes(raw.begin() + static_cast<std::ptrdiff_t>(at),
                 raw.begin() + static_cast<std::ptrdiff_t>(at + format.dir_bytes()));
}

} // namespace program
