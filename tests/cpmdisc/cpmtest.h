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

// A disc kind: the format as the tests know it (its physical shape and everything that
// follows from it by plain arithmetic), and the program's specification of that size, which
// the writer is given.
struct disc_facts : testutil::format_facts {
    const char* label;
    const quarneld::disc_spec* spec;

    int sfcb_entries() const { return stamps ? dir_entries() / 4 : 0; }
    int usable_entries() const { return dir_entries() - sfcb_entries(); }
    bool wide_al() const { return dsm() >= 256; }
    int blocks_per_entry() const { return 16384 / block_size; }
    // Logical sector of block b's first sector.
    uint32_t lsect(int block) const {
        return dir_first_sector() + static_cast<uint32_t>(block * sectors_per_block());
    }
    int data_blocks() const { return dsm() + 1 - dir_blocks; }
    std::size_t capacity_bytes() const {
        return static_cast<std::size_t>(data_blocks()) * static_cast<std::size_t>(block_size);
    }
    // The first logical sector after the last whole block.
    uint32_t first_spare_sector() const { return lsect(dsm() + 1); }
};

constexpr disc_facts kind_of(const char* label, std::string_view name) {
    const testutil::format_facts& f = testutil::test_format(name);
    return {f, label, testutil::spec_of(f)};
}

inline constexpr disc_facts k_default = kind_of("default", "default");
inline constexpr disc_facts k_180 = kind_of("k180", "180");
inline constexpr disc_facts k_720 = kind_of("k720", "720");
inline constexpr std::array<const disc_facts*, 3> all_kinds{&k_default, &k_180, &k_720};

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
int create(const disc_facts& k, const std::string& path, std::unique_ptr<quarneld::out_disc>& disc,
           const quarneld::stamp_clock& clock = clock_at(leap_morning), const char* type = "dsk");

// Every logical sector of an image, read with LibDsk through the geometry of the kind's
// specification, concatenated. Empty when the image cannot be opened or read.
std::vector<uint8_t> read_image(const disc_facts& k, const std::string& path,
                                const char* type = nullptr);

// Views into the bytes read_image gives.
std::span<const uint8_t> sector_of(const disc_facts& k, const std::vector<uint8_t>& img,
                                   uint32_t lsect);
std::span<const uint8_t> block_of(const disc_facts& k, const std::vector<uint8_t>& img, int block);
// The directory entries as stored on the image.
std::vector<entry_bytes> dir_of(const disc_facts& k, const std::vector<uint8_t>& img);
// The fresh directory: E5 everywhere and, with datestamps, an empty SFCB at every 4k+3.
std::vector<uint8_t> fresh_dir(const disc_facts& k);

// Block numbers of an entry's AL, empty slots left out, read as the kind stores them.
std::vector<int> al_blocks(const disc_facts& k, std::span<const uint8_t> entry);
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
std::vector<extent_shape> expected_extents(const disc_facts& k, std::size_t len, int first_block);

// The peers' folder of the test support, with cpmtools run by tool name on a disc of that
// kind; `type` is the LibDsk image type cpmtools is told to read.
struct peer_dir {
    testutil::peer_dir peers;
    const testutil::temp_dir& dir = peers.dir();
    testutil::run_result cpm(const std::string& tool, const disc_facts& k, const std::string& image,
                             const std::string& args = "", const std::string& type = "dsk") const;
};

} // namespace cpmtest
