// SPDX-License-Identifier: GPL-3.0-or-later
// Counts at their edges, through the real binary: the listing's summary and "Ignored" lines
// for none, one and two of each thing they count, and the warning of a -dos run for exactly
// one entry that finds no slot in the DOS root directory, and for none.

#include "reference_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace reftest;

struct count_case {
    const char* what;
    int files;      // one-byte files
    int high_users; // entries of users above 15
    int orphans;    // later extents of files without a first one
    const char* summary;
    const char* ignored;
};

void PrintTo(const count_case& c, std::ostream* os) {
    *os << c.what;
}

class ListingCounts : public testing::TestWithParam<count_case> {};

TEST_P(ListingCounts, SayOneOrMany) {
    const count_case& c = GetParam();
    sf::disc d = sf::make_disc(sf::layout::standard);
    for (int i = 0; i < c.files; ++i) {
        const std::string name = "ONE" + std::to_string(i);
        ASSERT_GE(sf::add_file(d, 0, name, "TXT", sf::pattern(1, static_cast<uint32_t>(i))), 0);
    }
    int slot = 100;
    for (int i = 0; i < c.high_users; ++i) {
        const auto name = sf::name11("HIGH" + std::to_string(i), "USR");
        ASSERT_EQ(sf::set_entry(d, slot++, sf::make_entry(16, name, 0, 0, 1, {})), 0);
    }
    for (int i = 0; i < c.orphans; ++i) {
        const auto name = sf::name11("LOST" + std::to_string(i), "DAT");
        ASSERT_EQ(sf::set_entry(d, slot++, sf::make_entry(0, name, 1, 0, 1, {})), 0);
    }
    work_dir at;
    const std::string src = write_source(at, d, "src.dsk");
    const testutil::run_result r =
        at.run("timeout 60 " + testutil::quote(testutil::quarneld_bin()) + " --list src.dsk");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = testutil::lines_of(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[lines.size() - 2], c.summary) << r.out;
    EXPECT_EQ(lines.back(), c.ignored) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    NoneOneTwo, ListingCounts,
    testing::Values(
        count_case{"none", 0, 0, 0, "0 files, 0 bytes",
                   "Ignored: 0 entries of users above 15, 0 later extents without a first one"},
        count_case{"one", 1, 1, 1, "1 file, 1 byte",
                   "Ignored: 1 entry of users above 15, 1 later extent without a first one"},
        count_case{"two", 2, 2, 2, "2 files, 2 bytes",
                   "Ignored: 2 entries of users above 15, 2 later extents without a first one"}),
    [](const testing::TestParamInfo<count_case>& p) { return std::string(p.param.what); });

struct root_case {
    const char* what;
    int files;
    bool label;   // the disc label takes a root slot of its own
    int left_off; // entries the root cannot hold
};

void PrintTo(const root_case& c, std::ostream* os) {
    *os << c.what;
}

class DosRootEdge : public testing::TestWithParam<root_case> {};

// The 720K disc's DOS root holds 112 entries.
TEST_P(DosRootEdge, WarnsOfEveryEntryLeftOff) {
    const root_case& c = GetParam();
    const testutil::format_facts& f = testutil::test_format("720");
    sf::disc d = sf::make_disc(sf::layout::standard);
    if (c.label) {
        ASSERT_GE(sf::set_label(d, "CROWDED"), 0);
    }
    for (int i = 0; i < c.files; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%03d", i);
        ASSERT_GE(sf::add_file(d, 0, name, "TXT", sf::pattern(50, static_cast<uint32_t>(i))), 0);
    }
    work_dir at;
    const std::string src = write_source(at, d, "src.dsk");
    const testutil::run_result r = at.convert("-dos -otype raw", src, "out.img");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.left_off == 0 ? std::string()
                                     : "Warning: out.img: the DOS directory is full; " +
                                           std::to_string(c.left_off) +
                                           " entries are on the CP/M side only.\n");

    const int slots = f.dos->root_entries - (c.label ? 1 : 0);
    ASSERT_EQ(c.files - slots, c.left_off); // the case is what it says
    EXPECT_EQ(static_cast<int>(mdir(at.file("out.img"), nullptr).size()), std::min(c.files, slots));
    const testutil::run_result ls =
        at.run(std::string("timeout 60 cpmls -f ") + f.diskdef + " out.img");
    EXPECT_EQ(ls.status, 0) << ls.err;
    EXPECT_EQ(static_cast<int>(testutil::lines_of(ls.out).size()), c.files + 1) << ls.out; // "0:"
}

INSTANTIATE_TEST_SUITE_P(
    Full, DosRootEdge,
    testing::Values(root_case{"every_file_fits", 112, false, 0},
                    root_case{"one_file_left_off", 113, false, 1},
                    root_case{"every_file_fits_beside_the_label", 111, true, 0},
                    root_case{"one_file_left_off_beside_the_label", 112, true, 1}),
    [](const testing::TestParamInfo<root_case>& p) { return std::string(p.param.what); });

} // namespace
