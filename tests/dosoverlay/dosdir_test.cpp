// SPDX-License-Identifier: GPL-3.0-or-later
// DOS directory entries and cluster chains made from the CP/M directory: FAT12 packing, the
// cluster that each CP/M block carries, file sizes and chains, names, labels, and the
// conversion of CP/M datestamps to DOS time and date words.

#include "dosoverlay/dosoverlay.h"

#include "common/errors.h"
#include "dostest.h"
#include "dskfault.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

using namespace quarneld;
using namespace dostest;
using testutil::cpm_putc;

// ---------------------------------------------------------------------------------------
// FAT12 packing

TEST(Fat12Set, PacksTwoEntriesIntoThreeBytes) {
    std::array<uint8_t, 9> fat{};
    fat12_set(fat, 2, 0x003);
    fat12_set(fat, 3, 0xFFF);
    EXPECT_EQ(fat, (std::array<uint8_t, 9>{0, 0, 0, 0x03, 0xF0, 0xFF, 0, 0, 0}));
}

struct packing_case {
    int cluster;
    int value;
    std::array<uint8_t, 9> bytes; // the FAT after the store, from all 0xA5
};

class Fat12Packing : public testing::TestWithParam<packing_case> {};

// Only the entry's own 12 bits change: the shared byte keeps its neighbour's nibble, and
// bits above the twelfth are dropped.
TEST_P(Fat12Packing, LeavesNeighbourNibblesAlone) {
    std::array<uint8_t, 9> fat;
    fat.fill(0xA5);
    fat12_set(fat, GetParam().cluster, GetParam().value);
    EXPECT_EQ(fat, GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, Fat12Packing,
    testing::Values(packing_case{2, 0x123, {0xA5, 0xA5, 0xA5, 0x23, 0xA1, 0xA5, 0xA5, 0xA5, 0xA5}},
                    packing_case{3, 0x456, {0xA5, 0xA5, 0xA5, 0xA5, 0x65, 0x45, 0xA5, 0xA5, 0xA5}},
                    packing_case{4, 0x7ABC, {0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xBC, 0xAA, 0xA5}},
                    packing_case{5, 0xF000, {0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0x05, 0x00}},
                    packing_case{0, 0x000, {0x00, 0xA0, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5}},
                    packing_case{
                        1, 0xFFF, {0xA5, 0xF5, 0xFF, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5}}));

// Random stores over a whole 720K FAT, read back after each with the textbook decoding.
TEST(Fat12Set, AgreesWithTheStandardDecodingOverAWholeFat) {
    std::vector<uint8_t> fat(1536, 0);
    std::vector<int> model(1024, 0);
    std::mt19937 rng(7);
    for (int step = 0; step < 3000; ++step) {
        const int n = static_cast<int>(rng() % model.size());
        const int v = static_cast<int>(rng() % 0x1000);
        fat12_set(fat, n, v);
        model[static_cast<std::size_t>(n)] = v;
        if (step % 100 == 0 || step == 2999) {
            for (int m = 0; m < static_cast<int>(model.size()); ++m) {
                ASSERT_EQ(fat12_get(fat, m), model[static_cast<std::size_t>(m)])
                    << "entry " << m << " after step " << step;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// Datestamps

TEST(BcdDecode, TensHighUnitsLow) {
    const std::vector<std::pair<uint8_t, int>> table{{0x00, 0},  {0x09, 9},  {0x10, 10}, {0x15, 15},
                                                     {0x23, 23}, {0x59, 59}, {0x99, 99}};
    for (const auto& [b, v] : table) {
        EXPECT_EQ(bcd_decode(b), v) << std::hex << int{b};
    }
}

struct stamp_case {
    const char* what;
    std::array<uint8_t, 4> stamp; // day low, day high, hour BCD, minute BCD
    std::array<uint8_t, 4> dos;   // time low, time high, date low, date high
};

class StampToDos : public testing::TestWithParam<stamp_case> {};

TEST_P(StampToDos, Converts) {
    std::array<uint8_t, 4> out;
    out.fill(0xEE);
    stamp_to_dos(GetParam().stamp.data(), out.data());
    EXPECT_EQ(out, GetParam().dos) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Calendar, StampToDos,
    testing::Values(
        stamp_case{"1990-01-01 13:45", {0x20, 0x11, 0x13, 0x45}, {0xA0, 0x6D, 0x21, 0x14}},
        stamp_case{"1980-01-01, the DOS epoch", {0xDB, 0x02, 0x00, 0x00}, {0, 0, 0x21, 0x00}},
        stamp_case{"2000-01-01", {0x64, 0x1F, 0x00, 0x00}, {0, 0, 0x21, 0x28}},
        stamp_case{"2000-02-29, a leap day", {0x9F, 0x1F, 0x00, 0x00}, {0, 0, 0x5D, 0x28}},
        stamp_case{"2024-02-29 08:07", {0xDD, 0x41, 0x08, 0x07}, {0xE0, 0x40, 0x5D, 0x58}},
        stamp_case{"2100-02-28", {0x4B, 0xAE, 0x00, 0x00}, {0, 0, 0x5C, 0xF0}},
        stamp_case{"2100-03-01: 2100 is no leap year", {0x4C, 0xAE, 0, 0}, {0, 0, 0x61, 0xF0}},
        // Before 1980 a DOS date cannot say it: no date and no time, not the year 2106.
        stamp_case{"1978-01-01, CP/M day 1", {0x01, 0x00, 0x00, 0x00}, {0, 0, 0, 0}},
        stamp_case{
            "1979-12-31 23:59, the last day before DOS", {0xDA, 0x02, 0x23, 0x59}, {0, 0, 0, 0}},
        // The last day number, at the last minute of the day: 2157-06-05 23:59.
        stamp_case{"day 65535 23:59", {0xFF, 0xFF, 0x23, 0x59}, {0x60, 0xBF, 0xC5, 0x62}},
        // Day 0 means "no date": no 31 December 1977, and no time either.
        stamp_case{"day 0", {0x00, 0x00, 0x00, 0x00}, {0, 0, 0, 0}},
        stamp_case{"day 0 with a time", {0x00, 0x00, 0x12, 0x34}, {0, 0, 0, 0}}),
    [](const auto& p) { return "case" + std::to_string(p.index); });

// Hours 10 to 23 keep their date: no shift into the day before or after.
TEST(StampToDos, AfternoonHoursStayOnTheirDay) {
    const std::vector<std::pair<uint8_t, int>> hours{
        {0x10, 10}, {0x11, 11}, {0x12, 12}, {0x13, 13}, {0x14, 14}, {0x15, 15}, {0x16, 16},
        {0x17, 17}, {0x18, 18}, {0x19, 19}, {0x20, 20}, {0x21, 21}, {0x22, 22}, {0x23, 23}};
    for (const auto& [bcd, hour] : hours) {
        const std::array<uint8_t, 4> stamp{0x20, 0x11, bcd, 0x30};
        std::array<uint8_t, 4> out{};
        stamp_to_dos(stamp.data(), out.data());
        EXPECT_EQ(out[0] | out[1] << 8, hour << 11 | 30 << 5) << "hour " << hour;
        EXPECT_EQ(out[2] | out[3] << 8, 0x1421) << "hour " << hour; // 1990-01-01
    }
}

// ---------------------------------------------------------------------------------------
// Files on real discs

struct file_case {
    int user;
    const char* name;
    std::size_t length;
    int first_cluster; // 0: no chain
    int clusters;
};

struct chain_case {
    const format_facts* kind;
    std::vector<file_case> files;
};

class Chains : public testing::TestWithParam<chain_case> {};

// Each file's DOS entry names its first cluster and size, and its chain runs over exactly the
// clusters of its CP/M blocks that hold data; clusters past the last byte stay free.
TEST_P(Chains, FollowTheCpmBlocks) {
    const format_facts& k = *GetParam().kind;
    testutil::temp_dir dir;
    const std::string image = dir.file("chains.dsk");
    std::unique_ptr<out_disc> disc;
    ASSERT_EQ(create(k, image, disc), ERR_OK);
    uint32_t seed = 1;
    for (const file_case& f : GetParam().files) {
        ASSERT_EQ(put_file(*disc, f.user, cpm_name(f.name), pattern(f.length, seed++)), ERR_OK);
    }
    dos_state dos;
    ASSERT_EQ(dos_overlay(format_for_size(k.size), *disc, dos), ERR_OK);
    const raw_image raw = finish(std::move(disc), k, image, dir);

    const auto entries = raw.entries();
    ASSERT_EQ(entries.size(), GetParam().files.size());
    std::vector<std::pair<int, int>> chains;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const file_case& f = GetParam().files[i];
        const dos_entry& e = entries[i];
        SCOPED_TRACE(std::string(f.name) + " of user " + std::to_string(f.user));
        EXPECT_EQ(e.name, cpm_name(f.name));
        EXPECT_EQ(e.attribute, 0);
        EXPECT_EQ(e.size, f.length);
        EXPECT_EQ(e.first_cluster, f.first_cluster);
        if (f.clusters > 0) {
            chains.emplace_back(f.first_cluster, f.clusters);
        }
    }
    expect_fat(raw.fat(0), k.dos->fat_entries, chains, {k.dos->bad()});
    EXPECT_TRUE(std::equal(raw.fat(0).begin(), raw.fat(0).end(), raw.fat(1).begin()));
}

INSTANTIATE_TEST_SUITE_P(
    Discs, Chains,
    testing::Values(
        // 180K: block b carries clusters 2b + 2 and 2b + 3, 512 bytes each.
        chain_case{&k180,
                   {
                       {0, "MIDBLOCKBIN", 1500, 6, 3}, // blocks 2-3; cluster 9 stays free
                       {0, "EMPTY   TXT", 0, 0, 0},
                       {0, "ONEBLOCKBIN", 1024, 10, 2},   // block 4
                       {0, "ONEBYTE    ", 1, 12, 1},      // block 5; cluster 13 free
                       {0, "TWOENTRYDAT", 16385, 14, 33}, // blocks 6-22
                   }},
        // 720K: block b carries clusters 2b + 4 and 2b + 5, 1024 bytes each.
        chain_case{&k720,
                   {
                       {0, "TWOBLOCKBIN", 3073, 12, 4}, // blocks 4 and 5: clusters 12-15
                       {0, "MIDBLOCKBIN", 1500, 16, 2}, // block 6
                       {0, "EMPTY   TXT", 0, 0, 0},
                       {0, "HALFBLK    ", 1000, 18, 1},   // block 7; cluster 19 free
                       {0, "TWOENTRYDAT", 20000, 20, 20}, // blocks 8-17
                       {0, "ONEBLOCKBIN", 2048, 40, 2},   // block 18
                   }},
        // One name under two users: each entry has its own size and chain.
        chain_case{&k180,
                   {
                       {0, "SAME    TXT", 700, 6, 2},  // block 2
                       {5, "SAME    TXT", 2100, 8, 5}, // blocks 3-5
                       {0, "OTHER   TXT", 100, 14, 1}, // block 6
                   }},
        chain_case{&k720,
                   {
                       {3, "SAME    TXT", 5000, 12, 5}, // blocks 4-6
                       {0, "SAME    TXT", 100, 18, 1},  // block 7
                   }}),
    [](const auto& p) { return "case" + std::to_string(p.index); });

// Files of more than one directory entry get their exact length on DOS, and a chain that
// ends in the cluster of their last byte. The byte count of the last record lives in the
// last entry only.
struct length_case {
    const format_facts* kind;
    std::size_t length;
    int clusters;
};

class MultiEntryLength : public testing::TestWithParam<length_case> {};

TEST_P(MultiEntryLength, IsExact) {
    const format_facts& k = *GetParam().kind;
    const std::size_t length = GetParam().length;
    testutil::temp_dir dir;
    const std::string image = dir.file("long.dsk");
    std::unique_ptr<out_disc> disc;
    ASSERT_EQ(create(k, image, disc), ERR_OK);
    const name11 name = cpm_name("LONG    DAT");
    ASSERT_EQ(put_file(*disc, 0, name, pattern(length, 3)), ERR_OK);
    ASSERT_NE(cpm_find_entry(*disc, 0, name.data(), 1), nullptr) << "the file spans two entries";
    dos_state dos;
    ASSERT_EQ(dos_overlay(format_for_size(k.size), *disc, dos), ERR_OK);
    EXPECT_EQ(cpm_file_length(*disc, 0, name.data()), length);
    const raw_image raw = finish(std::move(disc), k, image, dir);
    const dos_entry e = raw.entry(0);
    EXPECT_EQ(e.size, length);
    EXPECT_EQ(e.first_cluster, k.dos->first_cluster);
    expect_fat(raw.fat(0), k.dos->fat_entries, {{k.dos->first_cluster, GetParam().clusters}},
               {k.dos->bad()});
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, MultiEntryLength,
    testing::Values(length_case{&k180, 16385, 33}, length_case{&k180, 20000, 40},
                    length_case{&k180, 32768 + 1, 65}, length_case{&k180, 40000 - 1, 79},
                    length_case{&k720, 16385, 17}, length_case{&k720, 20000, 20},
                    length_case{&k720, 40000, 40}),
    [](const auto& p) {
        return "k" + std::to_string(p.param.kind->size) + "_" + std::to_string(p.param.length);
    });

// The search key is the 11 name bytes as stored. A name holding a zero byte finds its own
// entries, not those of the name that a zero-terminated key padded with spaces would give.
TEST(FileNames, ZeroByteInNameFindsItsOwnFile) {
    const format_facts& k = k180;
    testutil::temp_dir dir;
    const std::string image = dir.file("zero.dsk");
    std::unique_ptr<out_disc> disc;
    ASSERT_EQ(create(k, image, disc), ERR_OK);
    const name11 padded = cpm_name("AB         ");
    name11 zeroed = cpm_name("AB      TXT");
    std::fill(zeroed.begin() + 2, zeroed.begin() + 8, uint8_t{0});
    ASSERT_EQ(put_file(*disc, 0, padded, pattern(300, 1)), ERR_OK);  // block 2
    ASSERT_EQ(put_file(*disc, 0, zeroed, pattern(1000, 2)), ERR_OK); // block 3
    dos_state dos;
    ASSERT_EQ(dos_overlay(format_for_size(k.size), *disc, dos), ERR_OK);
    const raw_image raw = finish(std::move(disc), k, image, dir);

    const dos_entry a = raw.entry(0);
    const dos_entry b = raw.entry(1);
    EXPECT_EQ(a.name, padded);
    EXPECT_EQ(a.size, 300u);
    EXPECT_EQ(a.first_cluster, 6);
    EXPECT_EQ(b.name, zeroed);
    EXPECT_EQ(b.size, 1000u);
    EXPECT_EQ(b.first_cluster, 8);
    expect_fat(raw.fat(0), k.dos->fat_entries, {{6, 1}, {8, 2}}, {k.dos->bad()});
}

// CP/M attribute bits (bit 7 of name and type bytes) reach the DOS name as they are, and
// do not stop the file's entries from being found.
TEST(FileNames, Bit7BytesAreKept) {
    const format_facts& k = k720;
    testutil::temp_dir dir;
    const std::string image = dir.file("attr.dsk");
    std::unique_ptr<out_disc> disc;
    ASSERT_EQ(create(k, image, disc), ERR_OK);
    name11 name = cpm_name("READ ME TXT");
    name[0] |= 0x80;  // an F1 user attribute
    name[8] |= 0x80;  // read-only
    name[9] |= 0x80;  // system
    name[10] |= 0x80; // archived
    ASSERT_EQ(put_file(*disc, 0, name, pattern(20000, 4)), ERR_OK);
    dos_state dos;
    ASSERT_EQ(dos_overlay(format_for_size(k.size), *disc, dos), ERR_OK);
    const raw_image raw = finish(std::move(disc), k, image, dir);
    const dos_entry e = raw.entry(0);
    EXPECT_EQ(e.name, (name11{0xD2, 'E', 'A', 'D', ' ', 'M', 'E', ' ', 0xD4, 0xD8, 0xD4}));
    EXPECT_EQ(e.attribute, 0);
    EXPECT_EQ(e.size, 20000u);
    expect_fat(raw.fat(0), k.dos->fat_entries, {{12, 20}}, {k.dos->bad()});
}

// ---------------------------------------------------------------------------------------
// Labels and dates

// 1990-01-01 13:45 UTC: DOS time 0x6DA0, date 0x1421.
constexpr std::time_t new_year_1990 = 631201500;

TEST(Label, BecomesAVolumeEntryWithItsOwnStamp) {
    const format_facts& k = k720;
    testutil::temp_dir dir;
    const std::string image = dir.file("label.dsk");
    std::unique_ptr<out_disc> disc;
    ASSERT_EQ(create(k, image, disc, new_year_1990), ERR_OK);
    ASSERT_EQ(put_file(*disc, 0, cpm_name("BEFORE  TXT"), pattern(10, 1)), ERR_OK);
    const name11 label = cpm_name("BACKUP  001");
    ASSERT_EQ(cpm_make_label(*disc, label.data()), ERR_OK);
    disc->clock = clock_at(leap_morning);
    ASSERT_EQ(put_file(*disc, 0, cpm_name("AFTER   TXT"), pattern(10, 2)), ERR_OK);
    dos_state dos;
    ASSERT_EQ(dos_overlay(format_for_size(k.size), *disc, dos), ERR_OK);
    const raw_image raw = finish(std::move(disc), k, image, dir);

    const auto entries = raw.entries();
    ASSERT_EQ(entries.size(), 3u);
    const dos_entry& v = entries[1];
    EXPECT_EQ(v.name, label);
    EXPECT_EQ(v.attribute, dos_attr_volume);
    EXPECT_EQ(v.reserved, (std::array<uint8_t, 10>{}));
    EXPECT_EQ(v.time, 0x6DA0);
    EXPECT_EQ(v.date, 0x1421);
    EXPECT_EQ(v.first_cluster, 0);
    EXPECT_EQ(v.size, 0u);
    EXPECT_EQ(entries[0].time, 0x6DA0);
    EXPECT_EQ(entries[0].date, 0x1421);
    EXPECT_EQ(entries[2].time, leap_morning_time);
    EXPECT_EQ(entries[2].date, leap_morning_date);
    expect_fat(raw.fat(0), k.dos->fat_entries, {{12, 1}, {14, 1}}, {k.dos->bad()});
}

// Each file's DOS date is its own update stamp, taken from its own SFCB slot, not the
// create stamp and not a neighbour's.
TEST(Dates, EachFileGetsItsOwnUpdateStamp) {
    const format_facts& k = k720;
    testutil::temp_dir dir;
    const std::string image = dir.file("dates.dsk");
    std::unique_ptr<out_disc> disc;
    ASSERT_EQ(create(k, image, disc), ERR_OK);
    constexpr std::time_t step = 86400 + 3600 + 60; // a day, an hour and a minute
    const std::vector<std::pair<uint16_t, uint16_t>> expected{
        {leap_morning_time, leap_morning_date}, // 2024-02-29 08:07
        {0x4900, 0x5861},                       // 2024-03-01 09:08
        {0x5120, 0x5862},                       // 2024-03-02 10:09
        {0x5940, 0x5863},                       // 2024-03-03 11:10
        {0x6160, 0x5864},                       // 2024-03-04 12:11
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        name11 name = cpm_name("DATE0   TXT");
        name[4] = static_cast<uint8_t>('0' + i);
        std::unique_ptr<out_file> f;
        disc->clock = clock_at(new_year_1990);
        ASSERT_EQ(cpm_open_write(*disc, &f, 0, name.data()), ERR_OK);
        for (uint8_t b : pattern(100, static_cast<uint32_t>(i))) {
            ASSERT_EQ(cpm_putc(*f, b), ERR_OK);
        }
        disc->clock = clock_at(leap_morning + step * static_cast<std::time_t>(i));
        ASSERT_EQ(cpm_close_file(std::move(f)), ERR_OK);
    }
    dos_state dos;
    ASSERT_EQ(dos_overlay(format_for_size(k.size), *disc, dos), ERR_OK);
    const raw_image raw = finish(std::move(disc), k, image, dir);
    const auto entries = raw.entries();
    ASSERT_EQ(entries.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(entries[i].time, expected[i].first) << "file " << i;
        EXPECT_EQ(entries[i].date, expected[i].second) << "file " << i;
    }
}

// A disc without datestamps (the 180K one) and a stamp of day 0 both give DOS time 0 and
// date 0.
TEST(Dates, NoStampGivesNoDate) {
    {
        testutil::temp_dir dir;
        const std::string image = dir.file("nostamps.dsk");
        std::unique_ptr<out_disc> disc;
        ASSERT_EQ(create(k180, image, disc), ERR_OK);
        ASSERT_EQ(put_file(*disc, 0, cpm_name("A       TXT"), pattern(10, 1)), ERR_OK);
        ASSERT_EQ(put_file(*disc, 0, cpm_name("B       TXT"), pattern(10, 2)), ERR_OK);
        ASSERT_EQ(put_file(*disc, 0, cpm_name("C       TXT"), pattern(10, 3)), ERR_OK);
        ASSERT_EQ(put_file(*disc, 0, cpm_name("D       TXT"), pattern(10, 4)), ERR_OK);
        dos_state dos;
        ASSERT_EQ(dos_overlay(format_for_size(k180.size), *disc, dos), ERR_OK);
        const raw_image raw = finish(std::move(disc), k180, image, dir);
        const auto entries = raw.entries();
        ASSERT_EQ(entries.size(), 4u);
        for (const dos_entry& e : entries) {
            EXPECT_EQ(e.time, 0);
            EXPECT_EQ(e.date, 0);
        }
    }
    {
        // 1970-01-01 05:30 UTC lies before 1978: the writer stamps day 0 with 05:30.
        testutil::temp_dir dir;
        const std::string image = dir.file("day0.dsk");
        std::unique_ptr<out_disc> disc;
        ASSERT_EQ(create(k720, image, disc, 5 * 3600 + 30 * 60), ERR_OK);
        ASSERT_EQ(cpm_make_label(*disc, cpm_name("OLD        ").data()), ERR_OK);
        ASSERT_EQ(put_file(*disc, 0, cpm_name("OLD     TXT"), pattern(10, 1)), ERR_OK);
        const uint8_t* sfcb = disc->dir + 3 * entry_size;
        ASSERT_EQ(sfcb[0], user_sfcb);
        const uint8_t* update = sfcb + sfcb_slot_offset(1) + slot_at::update_stamp;
        ASSERT_EQ(std::vector<uint8_t>(update, update + 4),
                  (std::vector<uint8_t>{0, 0, 0x05, 0x30}));
        dos_state dos;
        ASSERT_EQ(dos_overlay(format_for_size(k720.size), *disc, dos), ERR_OK);
        const raw_image raw = finish(std::move(disc), k720, image, dir);
        const auto entries = raw.entries();
        ASSERT_EQ(entries.size(), 2u);
        for (const dos_entry& e : entries) {
            EXPECT_EQ(e.time, 0);
            EXPECT_EQ(e.date, 0);
        }
        EXPECT_EQ(entries[0].attribute, dos_attr_volume);
    }
}

// ---------------------------------------------------------------------------------------
// A directory that claims more than its entries hold

// A full first entry whose RC is raised so that the length reaches into a second entry that
// does not exist. The chain must end at the last cluster that an entry covers, and nothing
// may be stored for the "no cluster" answer.
TEST(BrokenDirectory, MissingEntryEndsTheChainBeforeIt) {
    const format_facts& k = k180;
    testutil::temp_dir dir;
    const std::string image = dir.file("broken.dsk");
    std::unique_ptr<out_disc> disc;
    ASSERT_EQ(create(k, image, disc), ERR_OK);
    const name11 name = cpm_name("CLAIMS  BIG");
    ASSERT_EQ(put_file(*disc, 0, name, pattern(16384, 9)), ERR_OK); // blocks 2-17
    uint8_t* e = cpm_find_entry(*disc, 0, name.data(), 0);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e[entry_at::rc], 128);
    ASSERT_EQ(cpm_find_entry(*disc, 0, name.data(), 1), nullptr);
    e[entry_at::rc] = 0xFF; // 32640 bytes claimed, 16384 covered

    dos_state dos;
    ASSERT_EQ(dos_overlay(format_for_size(k.size), *disc, dos), ERR_OK);
    EXPECT_EQ(dos_cluster_of(*disc, dos, 0, name.data(), 0), 6);
    EXPECT_EQ(dos_cluster_of(*disc, dos, 0, name.data(), 16383), 37);
    EXPECT_EQ(dos_cluster_of(*disc, dos, 0, name.data(), 16384), no_cluster);

    // Again into a FAT large enough to hold entry 4095, so that a store there would show.
    std::vector<uint8_t> wide_fat(6144 + 64, 0);
    const std::span<uint8_t> real_fat = dos.fat;
    dos.fat = wide_fat;
    std::array<uint8_t, 32> slot;
    slot.fill(0xEE);
    dos_file_entry(*disc, dos, e, slot.data());
    dos.fat = real_fat;
    const dos_entry d = parse_entry(slot);
    EXPECT_EQ(d.name, name);
    EXPECT_EQ(d.first_cluster, 6);
    EXPECT_EQ(chain_of(wide_fat, 6).size(), 32u);
    EXPECT_TRUE(std::all_of(wide_fat.begin() + 1024, wide_fat.end(), [](uint8_t b) {
        return b == 0;
    })) << "a store beyond the FAT";
    expect_fat(std::span<const uint8_t>(wide_fat).first(1024), k.dos->fat_entries, {{6, 32}}, {});

    const raw_image raw = finish(std::move(disc), k, image, dir);
    EXPECT_EQ(raw.entry(0).first_cluster, 6);
    expect_fat(raw.fat(0), k.dos->fat_entries, {{6, 32}}, {k.dos->bad()});
}

} // namespace
