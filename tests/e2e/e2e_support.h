// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers for the whole-conversion tests: source discs opened the way the program opens
// them, output discs of each size, the directory as text, the PLUS3DOS header as a reader
// of +3DOS files expects it, and cpmtools and mtools as independent readers of the output.
#pragma once

#include "common/libdsk.h"
#include "copy/copy.h"
#include "cpmdisc/cpmdisc.h"
#include "outdisc.h"
#include "peers.h"
#include "source/source.h"
#include "srcfixture.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

namespace sf = srcfixture;
using bytes = std::vector<uint8_t>;

// One output size: the option that selects it, our cpmtools format for it, and whether the
// disc keeps datestamps and a label.
struct out_size {
    const char* option; // empty: the default disc
    const char* format;
    bool stamps;
    bool dos;
    const quarneld::disc_spec* spec;
    std::size_t dir_offset;  // byte offset of the directory in a raw copy of the image
    std::size_t dir_entries; // entries in the directory
};

// The facts of each come from the tests' description of the formats, looked up by name; the
// specification is the program's own for that size. `dos`: the 720K disc with -dos.
constexpr out_size size_of(std::string_view name, bool dos = false) {
    const testutil::format_facts& f = testutil::test_format(name);
    return {dos ? "-dos" : f.option,
            f.diskdef,
            f.stamps,
            dos,
            testutil::spec_of(f),
            f.dir_offset(),
            static_cast<std::size_t>(f.dir_entries())};
}
inline constexpr out_size size_default = size_of("default");
inline constexpr out_size size_180 = size_of("180");
inline constexpr out_size size_720 = size_of("720");
inline constexpr out_size size_dos = size_of("720", true);

// Test names show the size option rather than an address.
void PrintTo(const out_size* size, std::ostream* os);

// The moment every stamping test uses.
using testutil::fixed_epoch;
using testutil::fixed_epoch_text;
// cpmls -F shows update and create stamps of that moment so.
inline constexpr const char* fixed_epoch_listing = "11/14/23 22:13  11/14/23 22:13";

// A source disc written as an image and opened as the program opens it, with its directory
// loaded.
testing::AssertionResult open_source(const sf::disc& d, const std::string& path,
                                     quarneld::src_disc& src, const char* type = "dsk");

// A newly created, formatted output disc of that size, with stamps from fixed_epoch.
testing::AssertionResult create_output(const out_size& size, const std::string& path,
                                       std::unique_ptr<quarneld::out_disc>& out);

// copy_all with standard error captured.
struct copy_result {
    int code = -1;
    std::string err;
};
copy_result run_copy_all(const quarneld::src_disc& src, quarneld::out_disc& out, bool xlt);

// The used entries of an output directory as text, in directory order, SFCBs left out:
// "N U:NAME    .TYP X" for a file entry with extent X, "N label:NAME    .TYP" for the label.
// Name bytes outside printable ASCII show as \xNN.
std::vector<std::string> describe_dir(const quarneld::out_disc& out);

// The 11 name bytes of a directory entry.
sf::name_bytes entry_name(const uint8_t* entry);

// Index of the output entry of that user, exact name bytes (bit 7 included) and extent, or -1.
int find_output_entry(const quarneld::out_disc& out, int user, const sf::name_bytes& name,
                      int extent = 0);

// Name for cpmtools: "U:name.typ", low 7 bits, blanks dropped.
std::string cpm_name(int user, const sf::name_bytes& name);

// A folder with our diskdefs in it, where cpmtools and the other peers run.
using testutil::peer_dir;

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

// The output directory from a raw copy of the image.
bytes raw_directory(const std::string& image, const out_size& size, const testutil::temp_dir& dir);

} // namespace e2e
