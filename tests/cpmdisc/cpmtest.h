// SPDX-License-Identifier: GPL-3.0-or-later
// Shared pieces of the output disc writer tests: the physical facts of the three disc
// kinds and the CP/M layout that follows from them by plain arithmetic, making and reading
// back real images, and running cpmtools on them.
#pragma once

#include "outdisc.h"
#include "peers.h"

#include "cpmdisc/cpmdisc.h"
#include "testutil.h"

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cpmtest {

using testutil::clock_at;
using testutil::name11;
using testutil::put_file;
using entry_bytes = std::array<uint8_t, quarneld::entry_size>;

// The formats as the tests know them (their physical shape and everything that follows from
// it by plain arithmetic); testutil::spec_of gives the program's specification of each, which
// the writer is given.
using testutil::format_facts;
inline constexpr const format_facts& k_default = testutil::test_format("default");
inline constexpr const format_facts& k_180 = testutil::test_format("180");
inline constexpr const format_facts& k_720 = testutil::test_format("720");
inline constexpr std::array<const format_facts*, 3> all_kinds{&k_default, &k_180, &k_720};

// Exactly 11 bytes of name and type: name padded to 8, type to 3, with blanks.
name11 cpm_name(std::string_view name, std::string_view type);
// Deterministic data that differs from seed to seed and never holds 0x1A, so that slack
// filler can never be mistaken for file data.
std::vector<uint8_t> pattern(std::size_t n, uint32_t seed);

// The CP/M datestamp of a moment in UTC, worked out with civil-calendar arithmetic.
std::array<uint8_t, 4> utc_stamp(std::time_t epoch);
// Days from 1970-01-01 to that civil date (proleptic Gregorian).
long days_from_civil(int year, int month, int day);

// 2024-02-29 09:05:00 UTC.
inline constexpr std::time_t leap_morning = 1709197500;

// Creates a real output image of that kind in the LibDsk type given.
int create(const format_facts& k, const std::string& path,
           std::unique_ptr<quarneld::out_disc>& disc,
           const quarneld::stamp_clock& clock = clock_at(leap_morning), const char* type = "dsk");

// Every logical sector of an image, read with LibDsk through the geometry of the kind's
// specification, concatenated. Empty when the image cannot be opened or read.
std::vector<uint8_t> read_image(const format_facts& k, const std::string& path,
                                const char* type = nullptr);

// Views into the bytes read_image gives.
std::span<const uint8_t> sector_of(const format_facts& k, const std::vector<uint8_t>& img,
                                   uint32_t lsect);
std::span<const uint8_t> block_of(const format_facts& k, const std::vector<uint8_t>& img,
                                  int block);
// The directory entries as stored on the image.
std::vector<entry_bytes> dir_of(const format_facts& k, const std::vector<uint8_t>& img);
// The fresh directory: E5 everywhere and, with datestamps, an empty SFCB at every 4k+3.
std::vector<uint8_t> fresh_dir(const format_facts& k);

// Block numbers of an entry's AL, empty slots left out, read as the kind stores them.
std::vector<int> al_blocks(const format_facts& k, std::span<const uint8_t> entry);
// A file's entries in directory order (user and low 7 bits of name matched).
std::vector<entry_bytes> file_entries(const std::vector<entry_bytes>& dir, int user,
                                      const name11& name);

// Expected shape of one extent entry of a file of length `len` written from `first_block`.
struct extent_shape {
    int ex;
    int s2;
    int rc;
    int s1;
    std::vector<int> blocks;
};
std::vector<extent_shape> expected_extents(const format_facts& k, std::size_t len, int first_block);

// The peers' folder of the test support, with cpmtools run by tool name on a disc of that
// kind; `type` is the LibDsk image type cpmtools is told to read.
struct peer_dir {
    testutil::peer_dir peers;
    const testutil::temp_dir& dir = peers.dir();
    testutil::run_result cpm(const std::string& tool, const format_facts& k,
                             const std::string& image, const std::string& args = "",
                             const std::string& type = "dsk") const;
};

} // namespace cpmtest
