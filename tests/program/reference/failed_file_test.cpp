// SPDX-License-Identifier: GPL-3.0-or-later
// A file that fails part way, after some of its entries were written, leaves nothing of
// itself in the output directory: the directory is, byte for byte, the one a conversion of
// the same source without that file writes. So each of its entries is unused again in all 32
// bytes (not only in its user byte) and its datestamps are gone from the SFCB. The directory
// is read straight from the raw image, unused entries included: cpmls, fsck.cpm and the other
// readers skip an entry whose user byte is 0xE5, and would never see a name, a block list or
// a datestamp left behind under it.
//
// The failing file's source name is in lower case (or holds wildcard characters), so that
// the name it has on the output disc, which is the one to forget, differs from its source
// name. It is the last file, so that no later file takes its entries and stamps them afresh.

#include "reference_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace reftest;

// How the file fails once two of its output entries hold data.
enum class failure {
    block_outside_disc, // its third extent names a block past the end of the source disc
    directory_full,     // its third extent finds no free entry on the output disc
};

struct failed_case {
    const char* what;
    const char* options; // the output format and overlay
    const char* format;  // the test description's name of the output format
    failure how;
    sf::name_bytes name; // the failing file's source name
    const char* message; // the line the run prints for it
};

void PrintTo(const failed_case& c, std::ostream* os) {
    *os << c.what;
}

// The 180K disc's directory holds 64 entries: the files before the failing one take 62.
constexpr int small_files_180 = 62;

// The source: a label, the files that copy whole, and (when `with_failing`) the failing file,
// three extents long, last. The other files lie in the same blocks either way.
sf::disc source_of(const failed_case& c, bool with_failing) {
    sf::disc d = sf::make_disc(sf::layout::standard);
    EXPECT_GE(sf::set_label(d, "FAILING"), 0);
    if (c.how == failure::directory_full) {
        for (int i = 0; i < small_files_180; ++i) {
            char name[9];
            std::snprintf(name, sizeof name, "F%02d", i);
            EXPECT_GE(sf::add_file(d, 0, name, "DAT", sf::pattern(100, static_cast<uint32_t>(i))),
                      0);
        }
    } else {
        EXPECT_GE(sf::add_file(d, 0, "FIRST", "TXT", sf::pattern(3000, 1)), 0);
        EXPECT_GE(sf::add_file(d, 2, "SECOND", "DAT", sf::pattern(20000, 2)), 0);
    }
    if (!with_failing) {
        return d;
    }
    const int first = sf::add_file(d, 0, c.name, sf::pattern(40000, 3));
    EXPECT_GE(first, 0);
    if (c.how == failure::block_outside_disc) {
        sf::entry_bytes third = sf::get_entry(d, first + 2);
        third[sf::ent_al] = 200; // the source disc has 144 blocks
        EXPECT_EQ(sf::set_entry(d, first + 2, third), 0);
    }
    return d;
}

// The output disc's CP/M directory, from a raw image.
bytes directory_of(const bytes& raw, const testutil::format_facts& f) {
    if (raw.size() != f.raw_bytes()) {
        ADD_FAILURE() << "the image holds " << raw.size() << " bytes, not " << f.raw_bytes();
        return {};
    }
    const auto at = raw.begin() + static_cast<std::ptrdiff_t>(f.dir_offset());
    return bytes(at, at + static_cast<std::ptrdiff_t>(f.dir_bytes()));
}

std::string hex(const uint8_t* p, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        char b[4];
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// The entries of two directories that differ, one line each.
std::string entry_differences(const bytes& want, const bytes& got) {
    std::string out;
    for (std::size_t at = 0; at + sf::entry_size <= want.size() && at < got.size();
         at += sf::entry_size) {
        if (!std::equal(want.begin() + static_cast<std::ptrdiff_t>(at),
                        want.begin() + static_cast<std::ptrdiff_t>(at + sf::entry_size),
                        got.begin() + static_cast<std::ptrdiff_t>(at))) {
            out += "entry " + std::to_string(at / sf::entry_size) + ": want " +
                   hex(want.data() + at, sf::entry_size) + "\n" + std::string(10, ' ') + "got  " +
                   hex(got.data() + at, sf::entry_size) + "\n";
        }
    }
    return out;
}

class FailedFile : public testing::TestWithParam<failed_case> {};

TEST_P(FailedFile, LeavesTheDirectoryAsIfItHadNeverBeenThere) {
    const failed_case& c = GetParam();
    const testutil::format_facts& f = testutil::test_format(c.format);
    work_dir at;
    const std::string with = write_source(at, source_of(c, true), "with.dsk");
    const std::string without = write_source(at, source_of(c, false), "without.dsk");
    const std::string options = std::string(c.options) + " -otype raw";

    const testutil::run_result failed = at.convert(options, with, "with.raw");
    ASSERT_EQ(failed.status, 0) << failed.err;
    EXPECT_EQ(failed.err, c.message);
    const testutil::run_result whole = at.convert(options, without, "without.raw");
    ASSERT_EQ(whole.status, 0) << whole.err;
    ASSERT_EQ(whole.err, "");

    const bytes got = directory_of(testutil::read_file(at.file("with.raw")), f);
    const bytes want = directory_of(testutil::read_file(at.file("without.raw")), f);
    ASSERT_EQ(got.size(), f.dir_bytes());
    EXPECT_TRUE(got == want) << entry_differences(want, got);
    EXPECT_EQ(at.fsck_cpm("with.raw", f.diskdef), "");
}

sf::name_bytes name_of(const char* eleven) {
    sf::name_bytes n{};
    std::copy(eleven, eleven + n.size(), n.begin());
    return n;
}

INSTANTIATE_TEST_SUITE_P(
    Formats, FailedFile,
    testing::Values(failed_case{"default_block_outside_disc", "", "default",
                                failure::block_outside_disc, name_of("big     dat"),
                                "Failed to convert file: <0>big     .dat (Bad parameter)\n"},
                    failed_case{"k720_block_outside_disc", "-720", "720",
                                failure::block_outside_disc, name_of("big     dat"),
                                "Failed to convert file: <0>big     .dat (Bad parameter)\n"},
                    failed_case{"k180_block_outside_disc", "-180", "180",
                                failure::block_outside_disc, name_of("Big*    d?t"),
                                "Failed to convert file: <0>Big*    .d?t (Bad parameter)\n"},
                    failed_case{"dos720_block_outside_disc", "-dos", "720",
                                failure::block_outside_disc, name_of("big     dat"),
                                "Failed to convert file: <0>big     .dat (Bad parameter)\n"},
                    failed_case{"k180_directory_full", "-180", "180", failure::directory_full,
                                name_of("big     dat"),
                                "Failed to convert file: <0>big     .dat (Directory full.)\n"}),
    [](const testing::TestParamInfo<failed_case>& p) { return std::string(p.param.what); });

} // namespace
