// SPDX-License-Identifier: GPL-3.0-or-later
// A disc whose entries hold more than one 16K extent (an extent mask above 0, as 2K blocks
// with one-byte block numbers give): the writer fills each entry with exm + 1 extents before it
// takes the next, as CP/M and cpmtools count them, and cpmtools reads every file back exactly.

#include "cpmtest.h"

#include "common/errors.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace quarneld;
using cpmtest::cpm_name;

// 40 cylinders of nine 512-byte sectors, one reserved track, 2K blocks, a two-block directory:
// 87 blocks, so one-byte block numbers and 16 of them to an entry, 32K: an extent mask of 1.
constexpr disc_spec spec_exm1{0, 0, 40, 9, 2, 1, 4, 2, 42, 82};
constexpr const char* diskdef_exm1 = "diskdef quarneld-test-exm1\n"
                                     "  seclen 512\n"
                                     "  tracks 40\n"
                                     "  sectrk 9\n"
                                     "  blocksize 2048\n"
                                     "  maxdir 128\n"
                                     "  skew 0\n"
                                     "  boottrk 1\n"
                                     "  os 3\n"
                                     "end\n";

struct entry_want {
    int ex;
    int rc;
    int s1;
    int blocks;
};

struct file_case {
    const char* name;
    std::size_t length;
    std::vector<entry_want> entries; // in order
};

// Each entry holds up to two 16K extents: EX is the number of its last extent, RC the
// records of that extent, S1 the bytes of the file's last record. (79 of the 85 data blocks.)
const std::vector<file_case> cases = {
    {"EMPTY", 0, {{0, 0, 0, 0}}},
    {"ONE", 1, {{0, 1, 1, 1}}},
    {"HALF", 16384, {{0, 128, 0, 8}}},
    {"HALFPLUS", 16385, {{1, 1, 1, 9}}},
    {"FULL", 32768, {{1, 128, 0, 16}}},
    {"FULLPLUS", 32769, {{1, 128, 0, 16}, {2, 1, 1, 1}}},
    {"FOUR", 56384, {{1, 128, 0, 16}, {3, 57, 64, 12}}},
};

TEST(CpmExtentMask, EntriesHoldTwoExtentsAndCpmtoolsReadsEveryFile) {
    testutil::temp_dir dir;
    const std::string image = dir.file("exm1.dsk");
    std::unique_ptr<out_disc> disc;
    ASSERT_EQ(cpm_create_disc(&disc, {.path = image.c_str(),
                                      .spec = &spec_exm1,
                                      .stamps = false,
                                      .clock = testutil::clock_at(cpmtest::leap_morning)}),
              ERR_OK);
    ASSERT_EQ(disc->layout.exm, 1);
    ASSERT_LT(disc->layout.dsm, 256);

    std::vector<std::vector<uint8_t>> data;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        data.push_back(cpmtest::pattern(cases[i].length, static_cast<uint32_t>(i + 1)));
        ASSERT_EQ(testutil::put_file(*disc, 0, cpm_name(cases[i].name, "DAT"), data.back()),
                  ERR_OK);
    }
    for (const file_case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto name = cpm_name(c.name, "DAT");
        for (std::size_t n = 0; n < c.entries.size(); ++n) {
            const uint8_t* e = cpm_find_entry(*disc, 0, name.data(), static_cast<int>(n));
            ASSERT_NE(e, nullptr) << "entry " << n;
            const entry_want& w = c.entries[n];
            EXPECT_EQ(e[entry_at::ex], w.ex) << "entry " << n;
            EXPECT_EQ(e[entry_at::rc], w.rc) << "entry " << n;
            EXPECT_EQ(e[entry_at::s1], w.s1) << "entry " << n;
            int used = 0;
            for (int slot = 0; slot < cpm_al_slots(*disc); ++slot) {
                used += cpm_al_block(*disc, e, slot) != 0 ? 1 : 0;
            }
            EXPECT_EQ(used, w.blocks) << "entry " << n;
        }
        EXPECT_EQ(cpm_find_entry(*disc, 0, name.data(), static_cast<int>(c.entries.size())),
                  nullptr);
        EXPECT_EQ(cpm_file_length(*disc, 0, name.data()), c.length);
    }
    ASSERT_EQ(cpm_close_disc(std::move(disc)), ERR_OK);

    // cpmtools, with a definition of this disc, reads each file back byte for byte.
    {
        std::ofstream defs(dir.file("diskdefs"));
        defs << diskdef_exm1;
    }
    const auto fsck =
        testutil::run("fsck.cpm -n -f quarneld-test-exm1 -T dsk exm1.dsk", dir.path().string());
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string got = dir.file(std::string(cases[i].name) + ".got");
        const auto r = testutil::run(std::string("cpmcp -f quarneld-test-exm1 -T dsk exm1.dsk 0:") +
                                         cases[i].name + ".dat " + testutil::quote(got),
                                     dir.path().string());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(testutil::read_file(got), data[i]);
    }
}

} // namespace
