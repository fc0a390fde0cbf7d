// SPDX-License-Identifier: GPL-3.0-or-later
// Showing a name or type field: printable bytes as they are, attribute bits cleared,
// control characters as '?', a zero byte ending the field, blanks to the field's width.

#include "common/display.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct row {
    std::vector<uint8_t> field;
    std::string shown;
};

const std::vector<row> rows = {
    {{'R', 'E', 'A', 'D', 'M', 'E', ' ', ' '}, "README  "},
    {{'T', 'X', 'T'}, "TXT"},
    {{'a', 'b', '~', '!'}, "ab~!"},
    {{'R' | 0x80, 'O' | 0x80, 'X'}, "ROX"},                  // attribute bits
    {{0x1F, 'A', 0x01}, "?A?"},                              // control characters
    {{0x7F, 'B', 0xFF}, "?B?"},                              // DEL, with and without bit 7
    {{0x9F, 0xA0, 0x8D}, "? ?"},                             // controls and a blank with bit 7
    {{0x80, 'C', 'D'}, "?CD"},                               // bit 7 alone: 0 once cleared
    {{'A', 'B', 0x00, 'C', 'D', 'E', 'F', 'G'}, "AB      "}, // a zero byte ends the field
    {{0x00, 'X', 'Y'}, "   "},
    {{'\r', '\n', '\t'}, "???"},
    {{}, ""},
};

TEST(DisplayField, ShowsEachByteSafely) {
    for (const row& r : rows) {
        SCOPED_TRACE(r.shown);
        const quarneld::shown_field s = quarneld::show_field(r.field);
        EXPECT_EQ(std::string(s.data()), r.shown);
        EXPECT_EQ(std::string(s.data()).size(), r.field.size()); // always the field's width
    }
}

// Every byte value gives one printable character, never a control character.
TEST(DisplayField, EveryByteValueIsPrintable) {
    for (int b = 1; b < 256; ++b) {
        SCOPED_TRACE(b);
        const std::vector<uint8_t> field{static_cast<uint8_t>(b)};
        const quarneld::shown_field s = quarneld::show_field(field);
        ASSERT_EQ(s[1], '\0');
        EXPECT_GE(s[0], 0x20);
        EXPECT_LE(s[0], 0x7E);
        const int low = b & 0x7F;
        EXPECT_EQ(s[0], low < 0x20 || low == 0x7F ? '?' : static_cast<char>(low));
    }
}

// The listing's rule: a zero byte is shown as '?', and the bytes after it as they are.
TEST(DisplayField, ZeroByteShownWhenAsked) {
    const std::vector<row> shown_rows = {
        {{'A', 'B', 0x00, 'C', 'D', 'E', 'F', 'G'}, "AB?CDEFG"},
        {{0x00, 'X', 'Y'}, "?XY"},
        {{0x80, 'C', 0x00}, "?C?"},
        {{'R', 'E', 'A', 'D'}, "READ"},
    };
    for (const row& r : shown_rows) {
        SCOPED_TRACE(r.shown);
        const quarneld::shown_field s = quarneld::show_field(r.field, quarneld::zero_byte::shown);
        EXPECT_EQ(std::string(s.data()), r.shown);
    }
}

// A path: control bytes and DEL as '?', every other byte as it stands.
TEST(DisplayPath, ControlBytesBecomeQuestionMarks) {
    const std::vector<std::pair<std::string, std::string>> paths = {
        {"plain/disc.dsk", "plain/disc.dsk"},
        {"evil\x1b[2J\x1b]0;pwned\x07.dsk", "evil?[2J?]0;pwned?.dsk"},
        {"tab\there\nnew\rline", "tab?here?new?line"},
        {"del\x7f", "del?"},
        {"caf\xc3\xa9 \xff\x80.dsk", "caf\xc3\xa9 \xff\x80.dsk"}, // bit 7 bytes stay
        {"", ""},
    };
    for (const auto& [path, shown] : paths) {
        EXPECT_EQ(quarneld::show_path(path.c_str()), shown);
    }
}

} // namespace
