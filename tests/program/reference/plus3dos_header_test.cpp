// SPDX-License-Identifier: GPL-3.0-or-later
// PLUS3DOS headers of known files, written out byte by byte from the +3DOS header layout
// rather than built by code: "PLUS3DOS", 0x1A, issue 1, version 0; the length of the whole
// output file (header included) at 11-14, low byte first; the +3 BASIC file type at 15; then
// for a program (type 0, 7-byte source header) source bytes 3, 4, 1, 2, 5, 6 into 16-21, and
// for arrays and code (types 1-3, 5-byte source header) source bytes 1, 2, 3, 4 into 16-19;
// zeros up to the checksum at 127, the sum of bytes 0-126 modulo 256.
//
// Each short source header below has six distinct bytes (four for types 1-3), so a field
// taken from the wrong place shows. The table is the authority: the converted files must
// carry these headers, and the whole-run tests' own expectation (program::expected_xlt) must
// agree with it.

#include "program_support.h"
#include "reference_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace {

using namespace reftest;

struct known_file {
    const char* name;
    const char* type;
    const char* host;         // the file of fixtures/sample it is, or null: made up here
    bytes short_header;       // what the source file starts with
    std::size_t after_header; // bytes that follow it (made-up files: a fixed pattern)
    const char* plus3dos;     // the 128 header bytes that must replace the short header
};

// clang-format off
const std::vector<known_file> known_files = {
    // The sample's BASIC program: autostart line 10, 104 bytes of program, no variables.
    // Output 232 bytes (0xE8).
    {"DEMO", "BAS", "DEMO.BAS", {0x00, 0x0a, 0x00, 0x68, 0x00, 0x68, 0x00}, 104,
     "50 4c 55 53 33 44 4f 53 1a 01 00 e8 00 00 00 00"
     "68 00 0a 00 68 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 3a"},
    // The sample's code file: 29 bytes loading at 8000h. Output 157 bytes (0x9D).
    {"LOADER", "BIN", "LOADER.BIN", {0x03, 0x1d, 0x00, 0x00, 0x80}, 29,
     "50 4c 55 53 33 44 4f 53 1a 01 00 9d 00 00 00 03"
     "1d 00 00 80 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 b5"},
    // Program: autostart 2332h, length 0497h, program part 0385h. Output 1303 bytes (0x517).
    {"HELLO", "BAS", nullptr, {0x00, 0x32, 0x23, 0x97, 0x04, 0x85, 0x03}, 0x497,
     "50 4c 55 53 33 44 4f 53 1a 01 00 17 05 00 00 00"
     "97 04 32 23 85 03 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 0c"},
    // Numeric array a(): length 0115h, variable byte 81h. Output 405 bytes (0x195).
    {"NUMBERS", "DAT", nullptr, {0x01, 0x15, 0x01, 0x3c, 0x81}, 0x115,
     "50 4c 55 53 33 44 4f 53 1a 01 00 95 01 00 00 01"
     "15 01 3c 81 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 e2"},
    // Character array b$(): length 02C8h, variable byte C2h. Output 840 bytes (0x348).
    {"LETTERS", "DAT", nullptr, {0x02, 0xc8, 0x02, 0x5a, 0xc2}, 0x2c8,
     "50 4c 55 53 33 44 4f 53 1a 01 00 48 03 00 00 02"
     "c8 02 5a c2 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ab"},
    // Code: 0610h bytes loading at 5DC0h. Output 1680 bytes (0x690).
    {"GAME", "BIN", nullptr, {0x03, 0x10, 0x06, 0xc0, 0x5d}, 0x610,
     "50 4c 55 53 33 44 4f 53 1a 01 00 90 06 00 00 03"
     "10 06 c0 5d 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 44"},
    // A 70000-byte code file over five extents, whose 16-bit length field cannot say so:
    // the total length needs its third byte. Output 70123 bytes (0x111EB).
    {"BIGCODE", "BIN", nullptr, {0x03, 0x6b, 0x11, 0x01, 0xc0}, 70000 - 5,
     "50 4c 55 53 33 44 4f 53 1a 01 00 eb 11 01 00 03"
     "6b 11 01 c0 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 b5"},
    // Nothing but the short header: the output is the 128-byte header alone.
    {"NODATA", "BIN", nullptr, {0x03, 0x00, 0x00, 0x00, 0x60}, 0,
     "50 4c 55 53 33 44 4f 53 1a 01 00 80 00 00 00 03"
     "00 00 00 60 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 5b"},
};
// clang-format on

constexpr std::size_t header_bytes = 128;

// Pairs of hex digits; blanks between them are ignored.
bytes from_hex(const char* text) {
    bytes out;
    auto digit = [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : c - 'a' + 10;
    };
    for (const char* p = text; *p != '\0';) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        out.push_back(static_cast<uint8_t>(digit(p[0]) * 16 + digit(p[1])));
        p += 2;
    }
    return out;
}

// The whole source file: the sample's own file, or the short header and a fixed pattern.
bytes source_of(const known_file& f) {
    if (f.host != nullptr) {
        return testutil::read_file(sample_file(f.host));
    }
    bytes b = f.short_header;
    const bytes rest = sf::pattern(f.after_header, static_cast<uint32_t>(f.after_header));
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

// The whole output file: the header of the table, then the source file after its short
// header.
bytes expected_output(const known_file& f) {
    bytes out = from_hex(f.plus3dos);
    const bytes src = source_of(f);
    out.insert(out.end(), src.begin() + static_cast<std::ptrdiff_t>(f.short_header.size()),
               src.end());
    return out;
}

std::string cpm_name(const known_file& f) {
    std::string s = std::string("0:") + f.name + "." + f.type;
    for (char& ch : s) {
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return s;
}

// A slip in the written-out bytes should say so, not pass for a fault of the converter.
TEST(Plus3dosTable, IsConsistent) {
    for (const known_file& f : known_files) {
        SCOPED_TRACE(f.name);
        const bytes h = from_hex(f.plus3dos);
        ASSERT_EQ(h.size(), header_bytes);
        unsigned sum = 0;
        for (std::size_t i = 0; i + 1 < header_bytes; ++i) {
            sum += h[i];
        }
        EXPECT_EQ(h[header_bytes - 1], sum % 256) << "checksum";
        const std::size_t total =
            static_cast<std::size_t>(h[11] | (h[12] << 8) | (h[13] << 16) | (h[14] << 24));
        const bytes src = source_of(f);
        EXPECT_EQ(total, src.size() - f.short_header.size() + header_bytes) << "total length";
        EXPECT_EQ(src.size(), f.short_header.size() + f.after_header);
        EXPECT_TRUE(std::equal(f.short_header.begin(), f.short_header.end(), src.begin()))
            << "the source file does not start with its short header";
    }
}

TEST(Plus3dosTable, ConvertedFilesCarryTheseHeaders) {
    sf::disc d = sf::make_disc(sf::layout::standard);
    for (const known_file& f : known_files) {
        ASSERT_GE(sf::add_file(d, 0, f.name, f.type, source_of(f)), 0) << f.name;
    }
    work_dir at;
    const std::string src = write_source(at, d, "src.dsk");
    const auto r = at.convert("-xlt -otype raw", src, "out.raw");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(at.fsck_cpm("out.raw", fmt_default.format->diskdef), "");
    for (const known_file& f : known_files) {
        SCOPED_TRACE(f.name);
        const auto got = at.cpm_get("out.raw", fmt_default.format->diskdef, cpm_name(f));
        ASSERT_TRUE(got.has_value()) << "not on the output disc";
        const bytes want = expected_output(f);
        ASSERT_GE(got->size(), header_bytes);
        EXPECT_EQ(bytes(got->begin(), got->begin() + header_bytes), from_hex(f.plus3dos));
        EXPECT_EQ(got->size(), want.size());
        EXPECT_TRUE(*got == want) << "the file after its header differs";
    }
}

// The whole-run tests work out what -xlt makes of generated files with program::expected_xlt;
// on these files it must give what the table says.
TEST(Plus3dosTable, WholeRunExpectationAgrees) {
    for (const known_file& f : known_files) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(program::expected_xlt(source_of(f)), expected_output(f));
    }
}

} // namespace
