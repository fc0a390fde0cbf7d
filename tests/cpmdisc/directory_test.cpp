// SPDX-License-Identifier: GPL-3.0-or-later
// Searches of the output directory on real discs: the free-entry walk around the SFCBs,
// name matching in the low 7 bits, user numbers, labels and SFCBs, and entry numbers that
// carry S2.
#include "cpmtest.h"

#include "common/errors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace quarneld;
using namespace cpmtest;

class CpmDirectory : public testing::Test {
  protected:
    void make(const format_facts& k) {
        kind = &k;
        ASSERT_EQ(create(k, tmp.file("d.dsk"), disc), ERR_OK);
    }
    void TearDown() override {
        if (disc) {
            EXPECT_EQ(cpm_close_disc(std::move(disc)), ERR_OK);
        }
    }
    int index_of(const uint8_t* e) const { return static_cast<int>((e - disc->dir) / 32); }
    uint8_t* entry(int i) const { return disc->dir + 32 * i; }
    // Puts a file entry straight into the directory.
    void put_entry(int i, int user, const name11& name, int ex, int s2) {
        uint8_t* e = entry(i);
        std::memset(e, 0, 32);
        e[0] = static_cast<uint8_t>(user);
        std::memcpy(e + 1, name.data(), name.size());
        e[12] = static_cast<uint8_t>(ex);
        e[14] = static_cast<uint8_t>(s2);
    }

    testutil::temp_dir tmp;
    const format_facts* kind = nullptr;
    std::unique_ptr<out_disc> disc;
};

TEST_F(CpmDirectory, FreeEntryWalkStepsOverTheSfcb) {
    make(k_default);
    EXPECT_EQ(index_of(cpm_find_free(*disc)), 0);
    for (int i = 0; i < 3; ++i) {
        std::unique_ptr<out_file> f;
        ASSERT_EQ(cpm_open_write(*disc, &f, 0, cpm_name("F" + std::to_string(i), "").data()),
                  ERR_OK);
        EXPECT_EQ(index_of(f->entry), i);
        ASSERT_EQ(cpm_close_file(std::move(f)), ERR_OK);
    }
    EXPECT_EQ(index_of(cpm_find_free(*disc)), 4) << "entry 3 is an SFCB";
    // With 4, 5 and 6 taken as well, the walk steps over the SFCB at 7.
    entry(5)[0] = 0;
    entry(6)[0] = 0;
    entry(4)[0] = 0;
    EXPECT_EQ(index_of(cpm_find_free(*disc)), 8);
}

TEST_F(CpmDirectory, WithoutDatestampsEntryThreeIsFree) {
    make(k_180);
    for (int i = 0; i < 3; ++i) {
        entry(i)[0] = 0;
    }
    EXPECT_EQ(index_of(cpm_find_free(*disc)), 3);
}

TEST(CpmDirectoryCapacity, UsableEntriesOfEachDisc) {
    const std::vector<std::pair<const format_facts*, int>> rows{
        {&k_default, 144}, {&k_180, 64}, {&k_720, 192}};
    for (const auto& [kp, usable] : rows) {
        const format_facts& k = *kp;
        SCOPED_TRACE(k.name);
        ASSERT_EQ(usable, k.usable_entries());
        testutil::temp_dir tmp;
        std::unique_ptr<out_disc> disc;
        ASSERT_EQ(create(k, tmp.file("d.dsk"), disc), ERR_OK);
        int made = 0;
        int err = ERR_OK;
        while (made <= k.dir_entries()) {
            std::unique_ptr<out_file> f;
            err = cpm_open_write(*disc, &f, 0, cpm_name("E" + std::to_string(made), "").data());
            if (err != ERR_OK) {
                EXPECT_EQ(f, nullptr);
                break;
            }
            if (k.stamps != 0) {
                EXPECT_NE((f->entry - disc->dir) / 32 % 4, 3) << "a file took an SFCB";
            }
            ASSERT_EQ(cpm_close_file(std::move(f)), ERR_OK);
            ++made;
        }
        EXPECT_EQ(err, ERR_DIRFULL);
        EXPECT_EQ(made, usable);
        EXPECT_EQ(cpm_find_free(*disc), nullptr);
        int sfcbs = 0;
        for (int i = 0; i < k.dir_entries(); ++i) {
            sfcbs += disc->dir[32 * i] == user_sfcb ? 1 : 0;
        }
        EXPECT_EQ(sfcbs, k.sfcb_entries());
        ASSERT_EQ(cpm_close_disc(std::move(disc)), ERR_OK);
    }
}

TEST_F(CpmDirectory, NamesMatchInTheirLowSevenBits) {
    make(k_default);
    name11 stored = cpm_name("READ", "ME");
    stored[8] |= 0x80; // read-only attribute
    stored[2] |= 0x80;
    std::unique_ptr<out_file> f;
    ASSERT_EQ(cpm_open_write(*disc, &f, 4, stored.data()), ERR_OK);
    ASSERT_EQ(cpm_close_file(std::move(f)), ERR_OK);
    // Stored as given, attribute bits included.
    EXPECT_EQ(std::memcmp(entry(0) + 1, stored.data(), stored.size()), 0);

    const name11 plain = cpm_name("READ", "ME");
    name11 other_bits = plain;
    other_bits[0] |= 0x80;
    other_bits[10] |= 0x80;
    EXPECT_EQ(cpm_exists(*disc, 4, plain.data()), 1);
    EXPECT_EQ(cpm_exists(*disc, 4, other_bits.data()), 1);
    EXPECT_EQ(cpm_exists(*disc, 4, stored.data()), 1);
    EXPECT_EQ(cpm_find_entry(*disc, 4, other_bits.data(), 0), entry(0));

    // A difference in the low 7 bits of any byte is another name.
    for (std::size_t i = 0; i < plain.size(); ++i) {
        name11 near = plain;
        near[i] ^= 0x01;
        EXPECT_EQ(cpm_exists(*disc, 4, near.data()), 0) << "byte " << i;
    }
}

TEST_F(CpmDirectory, AnotherUserIsAnotherFile) {
    make(k_default);
    const name11 n = cpm_name("SAME", "BIN");
    put_entry(0, 3, n, 0, 0);
    EXPECT_EQ(cpm_exists(*disc, 3, n.data()), 1);
    for (int u = 0; u < 16; ++u) {
        if (u != 3) {
            EXPECT_EQ(cpm_exists(*disc, u, n.data()), 0) << "user " << u;
        }
    }
    // A second file of the same name under user 5 comes after it and is found for user 5.
    put_entry(1, 5, n, 0, 0);
    EXPECT_EQ(cpm_find_entry(*disc, 5, n.data(), 0), entry(1));
    EXPECT_EQ(cpm_find_entry(*disc, 3, n.data(), 0), entry(0));
}

TEST_F(CpmDirectory, LabelAndSfcbNeverMatchAFile) {
    make(k_default);
    const name11 n = cpm_name("DISC", "LBL");
    ASSERT_EQ(cpm_make_label(*disc, n.data()), ERR_OK);
    ASSERT_EQ(entry(0)[0], user_label);
    // The name is there: a search with the label's own marker as the user finds it, with
    // the label flags where a file keeps its extent number.
    EXPECT_EQ(cpm_find_entry(*disc, user_label, n.data(), label_flags), entry(0));
    const name11 zeros{};
    // An SFCB whose first slot is still zero looks like that name with extent 0.
    EXPECT_EQ(cpm_find_entry(*disc, user_sfcb, zeros.data(), 0), entry(3));
    for (int u = 0; u < 16; ++u) {
        EXPECT_EQ(cpm_exists(*disc, u, n.data()), 0) << "label seen as a file of user " << u;
        EXPECT_EQ(cpm_find_entry(*disc, u, zeros.data(), 0), nullptr)
            << "SFCB seen as a file of user " << u;
    }
}

TEST_F(CpmDirectory, EntryNumbersCountS2AsThirtyTwoExtents) {
    make(k_720);
    const name11 n = cpm_name("BIG", "DAT");
    struct row {
        int index;
        int ex;
        int s2;
        int number;
    };
    const std::vector<row> rows{
        {0, 0, 0, 0}, {1, 5, 0, 5}, {2, 0, 1, 32}, {4, 31, 0, 31}, {5, 3, 2, 67}};
    for (const row& r : rows) {
        put_entry(r.index, 0, n, r.ex, r.s2);
    }
    for (const row& r : rows) {
        SCOPED_TRACE(r.number);
        EXPECT_EQ(cpm_find_entry(*disc, 0, n.data(), r.number), entry(r.index));
    }
    for (int missing : {1, 6, 33, 64, 96, 99}) {
        EXPECT_EQ(cpm_find_entry(*disc, 0, n.data(), missing), nullptr) << missing;
    }
}

TEST_F(CpmDirectory, ExistsLooksForEntryZeroOnly) {
    make(k_180);
    const name11 n = cpm_name("TAIL", "");
    put_entry(0, 0, n, 1, 0);
    EXPECT_EQ(cpm_exists(*disc, 0, n.data()), 0);
    EXPECT_EQ(cpm_find_entry(*disc, 0, n.data(), 1), entry(0));
    put_entry(9, 0, n, 0, 0);
    EXPECT_EQ(cpm_exists(*disc, 0, n.data()), 1);
    EXPECT_EQ(cpm_find_entry(*disc, 0, n.data(), 0), entry(9));
}

} // namespace
