// SPDX-License-Identifier: GPL-3.0-or-later
// What the whole-program suites share to read the program's output, knowing nothing of the
// program's own code: the PLUS3DOS header as a reader of +3DOS files expects it, what -xlt
// makes of a source file, the names cpmtools gives the files of a disc, an output image's
// directory. The program itself runs through testutil::run_quarneld, in a folder where the
// peer tools run (testutil::peer_dir).
#pragma once

#include "peers.h"
#include "srcfixture.h"
#include "test_formats.h"
#include "testutil.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace program {

namespace sf = srcfixture;
using bytes = std::vector<uint8_t>;
using testutil::peer_dir;

// The moment every stamping test uses.
using testutil::fixed_epoch;
using testutil::fixed_epoch_text;
// cpmls -F shows update and create stamps of that moment so.
inline constexpr const char* fixed_epoch_listing = "11/14/23 22:13  11/14/23 22:13";

// Where a CP/M directory entry holds its 8-byte name and 3-byte type: after the user byte.
inline constexpr std::size_t entry_name_at = 1;

// The 11 name bytes of a directory entry.
sf::name_bytes entry_name(const uint8_t* entry);

// Name for cpmtools: "U:name.typ", low 7 bits, blanks dropped.
std::string cpm_name(int user, const sf::name_bytes& name);

// The PLUS3DOS header of a +3DOS file, as its readers take it.
namespace p3 {
inline constexpr std::size_t header_len = 128;
inline constexpr std::size_t signature = 0;     // "PLUS3DOS"
inline constexpr std::size_t soft_eof = 8;      // 0x1A
inline constexpr std::size_t issue = 9;         // 1
inline constexpr std::size_t version = 10;      // 0
inline constexpr std::size_t total_length = 11; // 4 bytes, low byte first, header included
inline constexpr std::size_t basic_type = 15;
inline constexpr std::size_t basic_length = 16; // 2 bytes
inline constexpr std::size_t basic_param1 = 18; // 2 bytes
inline constexpr std::size_t basic_param2 = 20; // 2 bytes
inline constexpr std::size_t checksum = 127;
} // namespace p3

// Short source headers: type 0 is 7 bytes (type, parameter 1, length, parameter 2), types
// 1 to 3 are 5 bytes (type, length, parameter 1).
inline constexpr std::size_t src_header_program = 7;
inline constexpr std::size_t src_header_other = 5;

// The 128-byte PLUS3DOS header a +3DOS reader expects: signature, soft EOF, issue 1,
// version 0, total length, the +3 BASIC header (type and the six bytes after it), checksum.
bytes plus3_header(uint32_t total_length, uint8_t type, const std::array<uint8_t, 6>& basic);

// What -xlt makes of a whole source file (the file's extent chain complete): the file itself
// when it is too short for its header or has none, else the PLUS3DOS header followed by the
// file after its short header.
bytes expected_xlt(const bytes& src);

// Source data with a chosen first byte (the -xlt file type).
bytes data_with_type(std::size_t n, uint32_t seed, uint8_t first);

// The directory of an output image of that format, from a raw copy of it; empty when the
// copy is too short.
bytes raw_directory(const std::string& image, const testutil::format_facts& format,
                    const testutil::temp_dir& dir);

} // namespace program
