// SPDX-License-Identifier: GPL-3.0-or-later
// The output file writer on real images: directory entries exactly as written for files of
// many lengths, block numbers in one- and two-byte slots, extents beyond 32, the capacity
// of each disc, full directories, failing sector writes, names that already exist, and the
// slack after a file's data.
#include "cpmtest.h"

#include "common/errors.h"
#include "dskfault.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace quarneld;
using namespace cpmtest;
using dskfault::call;
using testutil::cpm_putc;

// The 32 bytes an extent entry of that shape must hold.
entry_bytes entry_for(const format_facts& k, int user, const name11& name, const extent_shape& s) {
    // The value-initialised entry starts as 32 zero bytes, so block slots past the last block of
    // the shape must also be zero on the disc. A stale block number left there would fail the
    // comparison.
    entry_bytes e{};
    e[0] = static_cast<uint8_t>(user);
    std::copy(name.begin(), name.end(), e.begin() + 1);
    e[12] = static_cast<uint8_t>(s.ex);
    e[13] = static_cast<uint8_t>(s.s1);
    e[14] = static_cast<uint8_t>(s.s2);
    e[15] = static_cast<uint8_t>(s.rc);
    for (std::size_t i = 0; i < s.blocks.size(); ++i) {
        if (k.wide_al()) {
            // Wide slots are little-endian: block 300 is 0x012C and is stored as 2C 01. A wide
            // entry has 8 slots in bytes 16 to 31, a narrow one 16.
            e[16 + 2 * i] = static_cast<uint8_t>(s.blocks[i] & 0xFF);
            e[17 + 2 * i] = static_cast<uint8_t>(s.blocks[i] >> 8);
        } else {
            e[16 + i] = static_cast<uint8_t>(s.blocks[i]);
        }
    }
    return e;
}

// Checks one file on a closed image: its entries byte for byte, its data in the blocks
// they name, and 0x1A after the data to the end of its last block.
void expect_file(const format_facts& k, const std::vector<uint8_t>& img, int user,
                 const name11& name, const std::vector<uint8_t>& data, int first_block) {
    // The ASSERT lines below leave only this function, so the calling test goes on after a fatal
    // failure here. The image has to come from a disc that is already closed.
    const auto dir = dir_of(k, img);
    const auto got = file_entries(dir, user, name);
    const auto want = expected_extents(k, data.size(), first_block);
    ASSERT_EQ(got.size(), want.size()) << "entries of a file of " << data.size() << " bytes";
    std::vector<uint8_t> read;
    // Holds two things in turn. Inside the loop it is the offset in the file where the newest
    // block starts; after the loop it becomes the offset inside that block where the data ends.
    std::size_t slack_from = 0;
    std::vector<uint8_t> last_block;
    for (std::size_t x = 0; x < want.size(); ++x) {
        EXPECT_EQ(got[x], entry_for(k, user, name, want[x])) << "entry " << x;
        // Blocks are taken from the entry found on the disc and not from the expected shape, so
        // the data check follows the same path a reader of the disc would.
        for (int b : al_blocks(k, got[x])) {
            const auto blk = block_of(k, img, b);
            last_block.assign(blk.begin(), blk.end());
            slack_from = read.size();
            read.insert(read.end(), blk.begin(), blk.end());
        }
    }
    // With 1024-byte blocks and 1025 bytes of data the last block starts at 1024, which leaves 1:
    // byte 0 is data and filler runs from byte 1. With exactly 1024 bytes the result is 1024, the
    // block size, and the filler loop does not run.
    slack_from = data.size() - slack_from;
    if (data.empty()) {
        // A file of length 0 still has its one entry, but that entry may name no block.
        EXPECT_TRUE(read.empty());
        return;
    }
    ASSERT_GE(read.size(), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), read.begin())) << data.size() << " bytes";
    for (std::size_t i = slack_from; i < last_block.size(); ++i) {
        if (last_block[i] != 0x1A) {
            ADD_FAILURE() << "slack byte " << i << " of the last block is " << int{last_block[i]};
            break;
        }
    }
}

// One file length with the entries it must produce. RC is the number of 128-byte records in that
// extent, rounded up, and S1 is the number of bytes used in the last record, with 0 for a full
// one. For 200 bytes that is RC 2 and S1 200 - 128 = 72.
struct size_row {
    std::size_t len;
    // (RC, S1) of each entry, as CP/M counts records.
    std::vector<std::pair<int, int>> rc_s1;
};

TEST(CpmWriter, EntriesOfFilesOfManyLengths) {
    // The lengths double as file names (S0, S1, S128 and so on), so a length may appear only once;
    // a second one would be refused as an existing name. 16385 is one byte more than the 16384 an
    // extent holds and so is the row with two entries.
    const std::vector<size_row> rows{
        {0, {{0, 0}}},
        {1, {{1, 1}}},
        {128, {{1, 0}}},
        {200, {{2, 72}}},
        {1024, {{8, 0}}},
        {16384, {{128, 0}}},
        {16385, {{128, 0}, {1, 1}}},
    };
    for (const format_facts* kp : all_kinds) {
        const format_facts& k = *kp;
        SCOPED_TRACE(k.name);
        testutil::temp_dir tmp;
        const std::string path = tmp.file("d.dsk");
        std::unique_ptr<out_disc> disc;
        ASSERT_EQ(create(k, path, disc), ERR_OK);
        std::vector<int> first_blocks;
        // Blocks are handed out in sequence from the first one after the directory. This is the
        // block the next file is expected to start at.
        int next = k.dir_blocks;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto data = pattern(rows[i].len, static_cast<uint32_t>(i));
            ASSERT_EQ(put_file(*disc, 1, cpm_name("S" + std::to_string(rows[i].len), "DAT"), data),
                      ERR_OK);
            first_blocks.push_back(next);
            // Division rounded up: 0 bytes take no block and 200 bytes take one. 16385 bytes take
            // 17 blocks of 1024 or 9 of 2048.
            next += static_cast<int>((rows[i].len + k.block_size - 1) / k.block_size);
            EXPECT_EQ(disc->next_block, next) << rows[i].len;
        }
        // Closing takes over ownership, so disc is empty from here on and the checks below work
        // from the image file alone.
        ASSERT_EQ(cpm_close_disc(std::move(disc)), ERR_OK);

        const auto img = read_image(k, path);
        ASSERT_FALSE(img.empty());
        const auto dir = dir_of(k, img);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(rows[i].len);
            const name11 name = cpm_name("S" + std::to_string(rows[i].len), "DAT");
            const auto entries = file_entries(dir, 1, name);
            ASSERT_EQ(entries.size(), rows[i].rc_s1.size());
            for (std::size_t x = 0; x < entries.size(); ++x) {
                EXPECT_EQ(entries[x][15], rows[i].rc_s1[x].first) << "RC of entry " << x;
                EXPECT_EQ(entries[x][13], rows[i].rc_s1[x].second) << "S1 of entry " << x;
            }
            // The arguments to pattern must match those used when the file was written, since the
            // data is generated again and not kept.
            expect_file(k, img, 1, name, pattern(rows[i].len, static_cast<uint32_t>(i)),
                        first_blocks[i]);
        }
    }
}

TEST(CpmWriter, OneByteSlotsOnSmallDiscsTwoByteSlotsOn720K) {
    struct row {
        const format_facts* kind;
        int block;
        // The zeros at the end of each list cover the slot after the two blocks, which has to stay
        // unused. Two blocks fill 2 bytes on the narrow formats and 4 on the wide one.
        std::vector<uint8_t> al; // the first AL bytes of a two-block file from `block`
    };
    // Block 300 needs both bytes of its slot. Block 4 would fit in one byte, yet on the same
    // format it still takes two, so the slot width depends on the disc and not on the block
    // number.
    const std::vector<row> rows{
        {&k_default, 100, {0x64, 0x65, 0x00}},
        {&k_180, 173, {0xAD, 0xAE, 0x00}},
        {&k_720, 300, {0x2C, 0x01, 0x2D, 0x01, 0x00, 0x00}},
        {&k_720, 4, {0x04, 0x00, 0x05, 0x00, 0x00, 0x00}},
    };
    for (const row& r : rows) {
        const format_facts& k = *r.kind;
        SCOPED_TRACE(std::string(k.name) + " block " + std::to_string(r.block));
        testutil::temp_dir tmp;
        const std::string path = tmp.file("d.dsk");
        std::unique_ptr<out_disc> disc;
        ASSERT_EQ(create(k, path, disc), ERR_OK);
        // Pretend the blocks before have gone to earlier files.
        disc->next_block = static_cast<int16_t>(r.block);
        // Seven bytes over one block, so the file needs a full block and a partial one, and both
        // show in the list of written sectors.
        const auto data = pattern(static_cast<std::size_t>(k.block_size) + 7, 42);
        // Clears the record of sector writes left by creating the disc, so that the list compared
        // below holds this file's writes alone.
        dskfault::reset();
        ASSERT_EQ(put_file(*disc, 0, cpm_name("SLOT", ""), data), ERR_OK);
        // Both blocks went to their own sectors, one write per sector.
        std::vector<uint32_t> want;
        for (int b = r.block; b < r.block + 2; ++b) {
            for (int s = 0; s < k.sectors_per_block(); ++s) {
                want.push_back(k.lsect(b) + static_cast<uint32_t>(s));
            }
        }
        EXPECT_EQ(dskfault::written_sectors(), want);
        // The file is the first on the disc, so its entry is at the start of the directory and its
        // block slots begin at byte 16.
        EXPECT_TRUE(std::equal(r.al.begin(), r.al.end(), disc->dir + 16));
        ASSERT_EQ(cpm_close_disc(std::move(disc)), ERR_OK);
        const auto img = read_image(k, path);
        ASSERT_FALSE(img.empty());
        expect_file(k, img, 0, cpm_name("SLOT", ""), data, r.block);
    }
}

TEST(CpmWriter, MoreThanThirtyTwoExtentsCarryIntoS2) {
    const format_facts& k = k_720;
    testutil::temp_dir tmp;
    const std::string path = tmp.file("d.dsk");
    std::unique_ptr<out_disc> disc;
    ASSERT_EQ(create(k, path, disc), ERR_OK);
    // Attribute bits in the name go into every extent entry as they are.
    name11 name = cpm_name("HUGE", "BIN");
    // Byte 0 is the first letter of the name and byte 8 the first letter of the type. The name is
    // compared with these bits set from here on, both in memory and on the image.
    name[0] |= 0x80;
    name[8] |= 0x80;
    // 33 full extents plus 100 bytes give 34 entries, numbered 0 to 33. The last one holds a
    // single record with 100 bytes used.
    const auto data = pattern(33 * 16384 + 100, 7);
    ASSERT_EQ(put_file(*disc, 0, name, data), ERR_OK);
    // The lookup takes the whole extent number, while the entry splits it: EX holds the number
    // modulo 32 and S2 the number divided by 32. Extent 32 is therefore EX 0 with S2 1, and extent
    // 33 is EX 1 with S2 1.
    const uint8_t* e32 = cpm_find_entry(*disc, 0, name.data(), 32);
    ASSERT_NE(e32, nullptr);
    EXPECT_EQ(e32[12], 0);
    EXPECT_EQ(e32[14], 1);
    const uint8_t* e33 = cpm_find_entry(*disc, 0, name.data(), 33);
    ASSERT_NE(e33, nullptr);
    EXPECT_EQ(e33[12], 1);
    EXPECT_EQ(e33[14], 1);
    EXPECT_EQ(cpm_find_entry(*disc, 0, name.data(), 34), nullptr);
    ASSERT_EQ(cpm_close_disc(std::move(disc)), ERR_OK);

    const auto img = read_image(k, path);
    ASSERT_FALSE(img.empty());
    const auto entries = file_entries(dir_of(k, img), 0, name);
    ASSERT_EQ(entries.size(), 34u);
    // The last entry before the carry: EX reaches its maximum of 31 while S2 is still 0.
    EXPECT_EQ(entries[31][12], 31);
    EXPECT_EQ(entries[31][14], 0);
    EXPECT_EQ(entries[32][12], 0);
    EXPECT_EQ(entries[32][14], 1);
    EXPECT_EQ(entries[33][12], 1);
    EXPECT_EQ(entries[33][14], 1);
    EXPECT_EQ(entries[33][15], 1);
    EXPECT_EQ(entries[33][13], 100);
    expect_file(k, img, 0, name, data, k.dir_blocks);
}

TEST(CpmWriter, EachDiscHoldsExactlyItsCapacityThenDiskFull) {
    struct row {
        const format_facts* kind;
        int blocks;
        std::size_t bytes;
    };
    const std::vector<row> rows{
        {&k_default, 169, 173056}, {&k_180, 173, 177152}, {&k_720, 351, 718848}};
    for (const row& r : rows) {
        const format_facts& k = *r.kind;
        SCOPED_TRACE(k.name);
        // Ties the literal numbers of the table to the format description, so a wrong constant in
        // either one stops the test before the disc is filled. For example, 169 blocks of 1024
        // bytes are 173056.
        ASSERT_EQ(r.blocks, k.data_blocks());
        ASSERT_EQ(r.bytes, k.capacity_bytes());
        testutil::temp_dir tmp;
        const std::string path = tmp.file("d.dsk");
        std::unique_ptr<out_disc> disc;
        ASSERT_EQ(create(k, path, disc), ERR_OK);

        // The whole capacity and one byte more: every block is taken, then the block of
        // the last byte finds the disc full at close, with nothing written for it.
        const name11 full = cpm_name("FULL", "");
        const auto data = pattern(r.bytes + 1, 3);
        std::unique_ptr<out_file> f;
        ASSERT_EQ(cpm_open_write(*disc, &f, 0, full.data()), ERR_OK);
        // A full block is written only when the byte after it arrives. Each putc therefore
        // succeeds here: the extra byte pushes out the last block that fits and then waits in the
        // buffer itself.
        for (uint8_t b : data) {
            ASSERT_EQ(cpm_putc(*f, b), ERR_OK);
        }
        EXPECT_EQ(disc->next_block, k.dsm() + 1);
        dskfault::reset();
        EXPECT_EQ(cpm_close_file(std::move(f)), ERR_DISKFULL);
        // The disc is found full before any sector is touched, so the last real block cannot be
        // overwritten and the block counter stays one past the end.
        EXPECT_EQ(dskfault::count(call::lwrite), 0);
        EXPECT_EQ(disc->next_block, k.dsm() + 1);

        // Later files still get an entry, of length 0.
        EXPECT_EQ(put_file(*disc, 0, cpm_name("LATE1", ""), pattern(10, 4)), ERR_DISKFULL);
        EXPECT_EQ(put_file(*disc, 2, cpm_name("LATE2", ""), pattern(3000, 5)), ERR_DISKFULL);
        EXPECT_EQ(dskfault::count(call::lwrite), 0);

        // A failed putc drops the block and stores nothing; closing then writes nothing.
        std::unique_ptr<out_file> g;
        ASSERT_EQ(cpm_open_write(*disc, &g, 0, cpm_name("LATE3", "").data()), ERR_OK);
        for (int i = 0; i < k.block_size; ++i) {
            ASSERT_EQ(cpm_putc(*g, 0x55), ERR_OK);
        }
        EXPECT_EQ(cpm_putc(*g, 0x55), ERR_DISKFULL);
        // With the buffer emptied, the error is reported once, by the putc that hit it. The close
        // that follows has nothing to store and returns ERR_OK, unlike the close of the first
        // file, which still had a byte waiting.
        EXPECT_EQ(g->pending, 0);
        EXPECT_EQ(cpm_close_file(std::move(g)), ERR_OK);
        EXPECT_EQ(dskfault::count(call::lwrite), 0);
        ASSERT_EQ(cpm_close_disc(std::move(disc)), ERR_OK);

        const auto img = read_image(k, path);
        ASSERT_FALSE(img.empty());
        // The file as recorded is one byte shorter than what was sent, because the last byte never
        // got a block.
        const std::vector<uint8_t> kept(data.begin(), data.end() - 1);
        expect_file(k, img, 0, full, kept, k.dir_blocks);
        const auto dir = dir_of(k, img);
        for (const auto& [user, name] :
             std::vector<std::pair<int, name11>>{{0, cpm_name("LATE1", "")},
                                                 {2, cpm_name("LATE2", "")},
                                                 {0, cpm_name("LATE3", "")}}) {
            const auto es = file_entries(dir, user, name);
            ASSERT_EQ(es.size(), 1u);
            // An empty shape means that everything after user and name is zero: no extent number,
            // no records, no blocks.
            EXPECT_EQ(es[0], entry_for(k, user, name, extent_shape{0, 0, 0, 0, {}}));
        }
        // Sectors past the last block belong to no file. They must still hold 0xE5, the usual CP/M
        // format filler, even after the disc was filled to its end.
        for (uint32_t s = k.first_spare_sector(); s < static_cast<uint32_t>(k.total_sectors());
             ++s) {
            const auto sec = sector_of(k, img, s);
            EXPECT_TRUE(std::all_of(sec.begin(), sec.end(), [](uint8_t b) { return b == 0xE5; }))
                << "spare sector " << s;
        }
    }
}

TEST(CpmWriter, FullDirectoryAtOpenTakesNothing) {
    const format_facts& k = k_default;
    testutil::temp_dir tmp;
    std::unique_ptr<out_disc> disc;
    ASSERT_EQ(create(k, tmp.file("d.dsk"), disc), ERR_OK);
    // Empty files use one entry each and no blocks, so the directory fills up while the data area
    // stays free. Only ERR_DIRFULL can then be the reason for a refusal.
    for (int i = 0; i < k.usable_entries(); ++i) {
        ASSERT_EQ(put_file(*disc, 0, cpm_name("N" + std::to_string(i), ""), {}), ERR_OK);
    }
    const std::vector<uint8_t> before(disc->dir, disc->dir + 32 * disc->layout.dir_entries);
    // The pointer starts out non-null so that the check below shows that a failed open resets it.
    // With a null start that check would prove nothing.
    std::unique_ptr<out_file> f(new out_file{});
    EXPECT_EQ(cpm_open_write(*disc, &f, 0, cpm_name("ONEMORE", "").data()), ERR_DIRFULL);
    EXPECT_EQ(f, nullptr);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), disc->dir));
    // A label needs a directory entry of its own and so meets the same limit as a file.
    EXPECT_EQ(cpm_make_label(*disc, cpm_name("LABEL", "").data()), ERR_DIRFULL);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), disc->dir));
    ASSERT_EQ(cpm_close_disc(std::move(disc)), ERR_OK);
}

TEST(CpmWriter, FullDirectoryAtANewExtentLeavesTheBlockUnrecorded) {
    const format_facts& k = k_180;
    testutil::temp_dir tmp;
    const std::string path = tmp.file("d.dsk");
    std::unique_ptr<out_disc> disc;
    ASSERT_EQ(create(k, path, disc), ERR_OK);
    // Leaves exactly one entry free. The file below takes it when it is opened and finds none for
    // its second extent.
    for (int i = 0; i < k.usable_entries() - 1; ++i) {
        ASSERT_EQ(put_file(*disc, 0, cpm_name("N" + std::to_string(i), ""), {}), ERR_OK);
    }
    const name11 name = cpm_name("LAST", "");
    const auto data = pattern(16385, 9);
    std::unique_ptr<out_file> f;
    ASSERT_EQ(cpm_open_write(*disc, &f, 0, name.data()), ERR_OK);
    for (uint8_t b : data) {
        ASSERT_EQ(cpm_putc(*f, b), ERR_OK);
    }
    const int16_t next = disc->next_block;
    // The 16 blocks of 1024 bytes of the first extent are written and counted. The single byte of
    // the 17th block is still in the buffer.
    EXPECT_EQ(next, k.dir_blocks + 16);
    const std::vector<uint8_t> before(disc->dir, disc->dir + 32 * disc->layout.dir_entries);
    dskfault::reset();
    EXPECT_EQ(cpm_close_file(std::move(f)), ERR_DIRFULL);
    std::vector<uint32_t> want;
    for (int s = 0; s < k.sectors_per_block(); ++s) {
        want.push_back(k.lsect(next) + static_cast<uint32_t>(s));
    }
    EXPECT_EQ(dskfault::written_sectors(), want) << "the block is written before the entry";
    // The counter moves on only after the block has been recorded in an entry. The written block
    // therefore stays unclaimed, and its number remains the next to be given out.
    EXPECT_EQ(disc->next_block, next);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), disc->dir));
    ASSERT_EQ(cpm_close_disc(std::move(disc)), ERR_OK);

    const auto img = read_image(k, path);
    ASSERT_FALSE(img.empty());
    const std::vector<uint8_t> recorded(data.begin(), data.begin() + 16384);
    expect_file(k, img, 0, name, recorded, k.dir_blocks);
    // The block is on the disc with its one data byte and filler, although no entry names it.
    const auto orphan = block_of(k, img, next);
    EXPECT_EQ(orphan[0], data.back());
    EXPECT_TRUE(std::all_of(orphan.begin() + 1, orphan.end(), [](uint8_t b) { return b == 0x1A; }));
}

TEST(CpmWriter, FailingSectorWriteRecordsNothingAndTheNextBlockReusesThePlace) {
    for (const format_facts* kp : {&k_default, &k_720}) {
        const format_facts& k = *kp;
        SCOPED_TRACE(k.name);
        testutil::temp_dir tmp;
        const std::string path = tmp.file("d.dsk");
        std::unique_ptr<out_disc> disc;
        ASSERT_EQ(create(k, path, disc, clock_at(leap_morning)), ERR_OK);
        const name11 a = cpm_name("A", "");
        // One full block and 300 bytes: the putc loop writes and records the first block and
        // leaves the rest for the close, which is where the failure is placed.
        const auto data_a = pattern(static_cast<std::size_t>(k.block_size) + 300, 11);
        std::unique_ptr<out_file> f;
        ASSERT_EQ(cpm_open_write(*disc, &f, 0, a.data()), ERR_OK);
        for (uint8_t b : data_a) {
            ASSERT_EQ(cpm_putc(*f, b), ERR_OK);
        }
        const int second = k.dir_blocks + 1;
        ASSERT_EQ(disc->next_block, second);
        // The last block fails at its second sector, an hour later.
        disc->clock = clock_at(leap_morning + 3600);
        dskfault::reset();
        dskfault::fail_nth(call::lwrite, 2, DSK_ERR_DATAERR);
        EXPECT_EQ(cpm_close_file(std::move(f)), DSK_ERR_DATAERR);
        // The record also lists the sector whose write failed, and it ends there because the
        // remaining sectors of the block are not tried.
        const std::vector<uint32_t> place{k.lsect(second), k.lsect(second) + 1};
        EXPECT_EQ(dskfault::written_sectors(), place);
        EXPECT_EQ(disc->next_block, second);
        const uint8_t* ea = disc->dir;
        // The entry still describes the first block alone: 8 records for a 1024-byte block or 16
        // for a 2048-byte one, with the last record full.
        EXPECT_EQ(ea[15], k.block_size / 128);
        EXPECT_EQ(ea[13], 0);
        // The update stamp still tells of the first block.
        const auto first_stamp = utc_stamp(leap_morning);
        // Every fourth directory entry holds the stamps of the three before it, as in CP/M Plus.
        // Byte 0 is its marker, bytes 1 to 4 are the first stamp of the first file, and its update
        // stamp starts at byte 5.
        EXPECT_TRUE(std::equal(first_stamp.begin(), first_stamp.end(), disc->dir + 3 * 32 + 5));

        // The next file's block goes to the very same sectors.
        const name11 b = cpm_name("B", "");
        const auto data_b = pattern(300, 12);
        ASSERT_EQ(put_file(*disc, 0, b, data_b), ERR_OK);
        // The record was not reset after the failure, so the two sectors of the failed attempt
        // come first, followed by the whole block of the new file. The injected failure fires only
        // once.
        std::vector<uint32_t> again = place;
        for (int s = 0; s < k.sectors_per_block(); ++s) {
            again.push_back(k.lsect(second) + static_cast<uint32_t>(s));
        }
        EXPECT_EQ(dskfault::written_sectors(), again);
        ASSERT_EQ(cpm_close_disc(std::move(disc)), ERR_OK);

        const auto img = read_image(k, path);
        ASSERT_FALSE(img.empty());
        expect_file(k, img, 0, a,
                    std::vector<uint8_t>(data_a.begin(), data_a.begin() + k.block_size),
                    k.dir_blocks);
        expect_file(k, img, 0, b, data_b, second);
    }
}

TEST(CpmWriter, FailingFirstSectorInPutcStoresNothing) {
    const format_facts& k = k_180;
    testutil::temp_dir tmp;
    std::unique_ptr<out_disc> disc;
    ASSERT_EQ(create(k, tmp.file("d.dsk"), disc), ERR_OK);
    std::unique_ptr<out_file> f;
    ASSERT_EQ(cpm_open_write(*disc, &f, 0, cpm_name("C", "").data()), ERR_OK);
    // Exactly one full block, which is not yet written when the loop ends. The next putc triggers
    // the write and so meets the injected failure.
    for (int i = 0; i < k.block_size; ++i) {
        ASSERT_EQ(cpm_putc(*f, i), ERR_OK);
    }
    dskfault::reset();
    dskfault::fail_nth(call::lwrite, 1, DSK_ERR_NOTRDY);
    EXPECT_EQ(cpm_putc(*f, 0x77), DSK_ERR_NOTRDY);
    EXPECT_EQ(dskfault::count(call::lwrite), 1) << "the block stops at its failing sector";
    EXPECT_EQ(cpm_close_file(std::move(f)), ERR_OK);
    EXPECT_EQ(dskfault::count(call::lwrite), 1) << "nothing was left to write";
    EXPECT_EQ(disc->next_block, k.dir_blocks);
    // RC and the first block slot are still zero, so the entry made at open goes on describing an
    // empty file.
    EXPECT_EQ(disc->dir[15], 0);
    EXPECT_EQ(disc->dir[16], 0);
    ASSERT_EQ(cpm_close_disc(std::move(disc)), ERR_OK);
}

TEST(CpmWriter, NameDifferingOnlyInBitSevenExists) {
    const format_facts& k = k_default;
    testutil::temp_dir tmp;
    std::unique_ptr<out_disc> disc;
    ASSERT_EQ(create(k, tmp.file("d.dsk"), disc), ERR_OK);
    const name11 name = cpm_name("TWIN", "TXT");
    ASSERT_EQ(put_file(*disc, 2, name, pattern(5, 1)), ERR_OK);
    const int16_t next = disc->next_block;
    // Sets bit 7 in one of the 11 name bytes at a time, so a comparison that forgets to mask any
    // single position is caught.
    for (std::size_t i = 0; i < name.size(); ++i) {
        name11 marked = name;
        marked[i] |= 0x80;
        const std::vector<uint8_t> before(disc->dir, disc->dir + 32 * disc->layout.dir_entries);
        std::unique_ptr<out_file> f(new out_file{});
        EXPECT_EQ(cpm_open_write(*disc, &f, 2, marked.data()), ERR_EXISTS) << "byte " << i;
        EXPECT_EQ(f, nullptr);
        EXPECT_TRUE(std::equal(before.begin(), before.end(), disc->dir));
    }
    EXPECT_EQ(put_file(*disc, 2, name, pattern(5, 2)), ERR_EXISTS);
    // Refused opens use up no block.
    EXPECT_EQ(disc->next_block, next);
    // Under another user it is a new file.
    EXPECT_EQ(put_file(*disc, 3, name, pattern(5, 3)), ERR_OK);
    // User 4 has no file of this name, so the missing place for the result is what gets reported.
    EXPECT_EQ(cpm_open_write(*disc, nullptr, 4, name.data()), DSK_ERR_BADPTR);
    ASSERT_EQ(cpm_close_disc(std::move(disc)), ERR_OK);
}

TEST(CpmWriter, SlackAfterTheDataIsEofFillerInEveryLastBlock) {
    for (const format_facts* kp : all_kinds) {
        const format_facts& k = *kp;
        SCOPED_TRACE(k.name);
        testutil::temp_dir tmp;
        const std::string path = tmp.file("d.dsk");
        std::unique_ptr<out_disc> disc;
        ASSERT_EQ(create(k, path, disc), ERR_OK);
        const auto bs = static_cast<std::size_t>(k.block_size);
        // Lengths that end early in a later block, after full blocks of data without 0x1A.
        const std::vector<std::size_t> lens{1, bs - 1, bs + 1, 2 * bs + 5, 3 * bs - 1, 16384 + 3};
        std::vector<int> first;
        int next = k.dir_blocks;
        for (std::size_t i = 0; i < lens.size(); ++i) {
            ASSERT_EQ(put_file(*disc, 0, cpm_name("L" + std::to_string(i), ""),
                               pattern(lens[i], 100 + static_cast<uint32_t>(i))),
                      ERR_OK);
            first.push_back(next);
            next += static_cast<int>((lens[i] + bs - 1) / bs);
        }
        ASSERT_EQ(cpm_close_disc(std::move(disc)), ERR_OK);
        const auto img = read_image(k, path);
        ASSERT_FALSE(img.empty());
        for (std::size_t i = 0; i < lens.size(); ++i) {
            SCOPED_TRACE(lens[i]);
            // The last block straight from the image: data, then 0x1A only.
            const int last = (i + 1 < first.size() ? first[i + 1] : next) - 1;
            const auto blk = block_of(k, img, last);
            // Bytes used in the last block, from 1 to the block size. Subtracting 1 first keeps a
            // full block from counting as 0: with 1024-byte blocks, 1025 gives 1025 - 1024 = 1 and
            // 2048 would give 1024. A length of 0 would wrap around, so the list must not contain
            // it.
            const std::size_t used = lens[i] - (lens[i] - 1) / bs * bs;
            const auto data = pattern(lens[i], 100 + static_cast<uint32_t>(i));
            EXPECT_TRUE(std::equal(data.end() - static_cast<std::ptrdiff_t>(used), data.end(),
                                   blk.begin()));
            EXPECT_TRUE(std::all_of(blk.begin() + static_cast<std::ptrdiff_t>(used), blk.end(),
                                    [](uint8_t b) { return b == 0x1A; }));
            expect_file(k, img, 0, cpm_name("L" + std::to_string(i), ""), data, first[i]);
        }
    }
}

// Bulk writes in chunks of every awkward size give the image that byte-by-byte writes give,
// including the failure at the block that does not fit.
TEST(CpmWriter, WritingRunsEqualsWritingByteByByte) {
    for (const format_facts* kp : all_kinds) {
        const format_facts& k = *kp;
        SCOPED_TRACE(k.name);
        testutil::temp_dir tmp;
        // A fixed time gives both images the same stamps. With a running clock they could differ
        // even if the writers agreed.
        const stamp_clock clock{true, testutil::fixed_epoch};
        const std::vector<std::size_t> lens{0, 1, 127, 2049, 16384, 16385, 40000};
        // 7 does not divide a block, so runs straddle block ends. 2048 is one or two whole blocks
        // depending on the format, and 5000 covers several blocks and ends inside one.
        const std::vector<std::size_t> chunks{7, 2048, 5000};
        // The checks in here are EXPECT and not ASSERT because the lambda returns the image bytes,
        // and a fatal assertion needs a function that returns void.
        auto build = [&](const std::string& path, std::size_t chunk) {
            std::unique_ptr<out_disc> disc;
            EXPECT_EQ(create(k, path, disc, clock), ERR_OK);
            for (std::size_t i = 0; i < lens.size(); ++i) {
                const auto data = pattern(lens[i], 7 + static_cast<uint32_t>(i));
                std::unique_ptr<out_file> f;
                EXPECT_EQ(
                    cpm_open_write(*disc, &f, 1, cpm_name("R" + std::to_string(i), "X").data()),
                    ERR_OK);
                // The last run is cut to what is left: 40000 bytes in runs of 7 end with a run of
                // 2. An empty file skips the loop and is only opened and closed.
                for (std::size_t at = 0; at < data.size(); at += chunk) {
                    const std::size_t n = std::min(chunk, data.size() - at);
                    if (chunk == 1) {
                        EXPECT_EQ(cpm_putc(*f, data[at]), ERR_OK);
                    } else {
                        EXPECT_EQ(cpm_write(*f, std::span<const uint8_t>(data.data() + at, n)),
                                  ERR_OK);
                    }
                }
                EXPECT_EQ(cpm_close_file(std::move(f)), ERR_OK);
            }
            // Fill the rest of the disc; the block that does not fit fails alike both ways.
            std::unique_ptr<out_file> f;
            EXPECT_EQ(cpm_open_write(*disc, &f, 2, cpm_name("FILL", "").data()), ERR_OK);
            // More than the largest format holds (718848 bytes), so the disc runs out before the
            // data does on each format.
            const auto big = pattern(800000, 99);
            int err = ERR_OK;
            // Stops at the first error. For runs, the failing call may already have stored whole
            // blocks from its start, and these must match what single bytes stored.
            for (std::size_t at = 0; at < big.size() && err == ERR_OK; at += chunk) {
                const std::size_t n = std::min(chunk, big.size() - at);
                err = chunk == 1 ? cpm_putc(*f, big[at])
                                 : cpm_write(*f, std::span<const uint8_t>(big.data() + at, n));
            }
            EXPECT_EQ(err, ERR_DISKFULL);
            // The result of this close is not checked; what the file left on the disc is judged by
            // comparing the images.
            cpm_close_file(std::move(f));
            EXPECT_EQ(cpm_close_disc(std::move(disc)), ERR_OK);
            return testutil::read_file(path);
        };
        const auto bytewise = build(tmp.file("bytes.dsk"), 1);
        ASSERT_FALSE(bytewise.empty());
        for (std::size_t chunk : chunks) {
            SCOPED_TRACE(chunk);
            // Compares whole images, including directory, stamps and unused areas. Wrapping the
            // comparison in EXPECT_TRUE keeps a failure message from printing the contents of both
            // vectors.
            EXPECT_TRUE(build(tmp.file("runs.dsk"), chunk) == bytewise);
        }
    }
}

} // namespace
