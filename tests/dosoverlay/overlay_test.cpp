// SPDX-License-Identifier: GPL-3.0-or-later
// The DOS system area as it lands on real images: the boot record to the byte, the FAT and
// root directory of an empty disc, the order of the writes, the root directory running
// full, a disc whose blocks cannot carry whole clusters, and failing sector writes.

#include "dosoverlay/dosoverlay.h"

#include "common/errors.h"
#include "dostest.h"
#include "dskfault.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <numeric>

namespace {

using namespace quarneld;
using namespace dostest;
using dskfault::call;

std::vector<uint32_t> run_of(uint32_t first, uint32_t count) {
    std::vector<uint32_t> v(count);
    std::iota(v.begin(), v.end(), first);
    return v;
}

bool all_of_byte(std::span<const uint8_t> s, uint8_t b) {
    return std::all_of(s.begin(), s.end(), [b](uint8_t x) { return x == b; });
}

struct boot_case {
    const format_facts* kind;
    std::array<uint8_t, 17> bpb; // bytes 11-27 of the boot record
};

class EmptyDisc : public testing::TestWithParam<boot_case> {};

TEST_P(EmptyDisc, BootRecordFatRootAndWriteOrder) {
    const format_facts& k = *GetParam().kind;
    testutil::temp_dir dir;
    const std::string image = dir.file("empty.dsk");
    std::unique_ptr<out_disc> disc;
    ASSERT_EQ(create(k, image, disc), ERR_OK);

    dskfault::reset();
    dos_state dos;
    ASSERT_EQ(dos_overlay(format_for_size(k.size), *disc, dos), ERR_OK);
    // Boot record, FAT copy 1, FAT copy 2, root directory: one ascending run of sectors.
    const uint32_t system_sectors = 1 + 2 * k.dos->fat_sectors + k.dos->root_sectors;
    EXPECT_EQ(dskfault::written_sectors(), run_of(0, system_sectors));
    EXPECT_EQ(k.dos->root_first + k.dos->root_sectors, system_sectors);

    const raw_image raw = finish(std::move(disc), k, image, dir);
    // Closing adds only the CP/M directory, after the DOS system area.
    std::vector<uint32_t> order = run_of(0, system_sectors);
    const auto cpm_dir = run_of(k.dir_first_sector(), k.dir_sectors());
    order.insert(order.end(), cpm_dir.begin(), cpm_dir.end());
    EXPECT_EQ(dskfault::written_sectors(), order);

    std::array<uint8_t, sector_bytes> boot{};
    const std::array<uint8_t, 11> head{0xEB, 0x40, 0x90, 'I', 'B', 'M', ' ', ' ', '3', '.', '3'};
    std::copy(head.begin(), head.end(), boot.begin());
    std::copy(GetParam().bpb.begin(), GetParam().bpb.end(), boot.begin() + 11);
    boot[66] = 0xCD;
    boot[67] = 0x18;
    boot[510] = 0x55;
    boot[511] = 0xAA;
    const auto s0 = raw.sector(0);
    ASSERT_EQ(s0.size(), boot.size());
    for (std::size_t i = 0; i < boot.size(); ++i) {
        EXPECT_EQ(s0[i], boot[i]) << "boot record byte " << i;
    }

    for (int copy = 0; copy < 2; ++copy) {
        const auto fat = raw.fat(copy);
        ASSERT_EQ(fat.size(), k.dos->fat_sectors * sector_bytes);
        EXPECT_EQ(fat[0], k.dos->media) << "FAT copy " << copy;
        EXPECT_EQ(fat[1], 0xFF) << "FAT copy " << copy;
        EXPECT_EQ(fat[2], 0xFF) << "FAT copy " << copy;
        // Only the clusters over the CP/M directory are taken: marked bad, never allocated.
        expect_fat(fat, k.dos->fat_entries, {}, {k.dos->bad()});
    }
    EXPECT_TRUE(all_of_byte(raw.root(), 0));
    // The CP/M directory, written at close, still starts with a free entry.
    EXPECT_TRUE(all_of_byte(raw.sectors(k.dir_first_sector(), k.dir_sectors()).first(32), 0xE5));
}

INSTANTIATE_TEST_SUITE_P(
    BothSizes, EmptyDisc,
    testing::Values(boot_case{&k180,
                              {0x00, 0x02, 0x01, 0x01, 0x00, 0x02, 0x40, 0x00, 0x68, 0x01, 0xFC,
                               0x02, 0x00, 0x09, 0x00, 0x01, 0x00}},
                    boot_case{&k720,
                              {0x00, 0x02, 0x02, 0x01, 0x00, 0x02, 0x70, 0x00, 0xA0, 0x05, 0xF9,
                               0x03, 0x00, 0x09, 0x00, 0x02, 0x00}}),
    [](const auto& p) { return "k" + std::to_string(p.param.kind->size); });

// More first entries than root slots: the first 112 in CP/M directory order get DOS entries
// and chains, the label taking a slot where it stands; the rest are left out quietly.
TEST(RootDirectory, FullRootKeepsTheFirstEntriesInDirectoryOrder) {
    const format_facts& k = k720;
    testutil::temp_dir dir;
    const std::string image = dir.file("full.dsk");
    std::unique_ptr<out_disc> disc;
    ASSERT_EQ(create(k, image, disc), ERR_OK);
    constexpr int files = 150;
    constexpr int label_after = 50;
    const name11 label = cpm_name("CROWDED    ");
    auto file_name = [](int n) {
        char text[32]; // room for any int, though n stays below 1000
        std::snprintf(text, sizeof text, "F%03d    DAT", n);
        return cpm_name(text);
    };
    for (int n = 0; n < files; ++n) {
        if (n == label_after) {
            ASSERT_EQ(cpm_make_label(*disc, label.data()), ERR_OK);
        }
        const uint8_t byte = static_cast<uint8_t>(n);
        ASSERT_EQ(put_file(*disc, 0, file_name(n), std::span(&byte, 1)), ERR_OK) << n;
    }
    dskfault::reset();
    dos_state dos;
    ASSERT_EQ(dos_overlay(format_for_size(k.size), *disc, dos), ERR_OK);
    EXPECT_EQ(dskfault::count(call::lwrite), 14);
    const raw_image raw = finish(std::move(disc), k, image, dir);

    const auto entries = raw.entries();
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(k.dos->root_entries));
    std::vector<std::pair<int, int>> chains;
    for (int slot = 0; slot < k.dos->root_entries; ++slot) {
        const dos_entry& e = entries[slot];
        if (slot == label_after) {
            EXPECT_EQ(e.name, label);
            EXPECT_EQ(e.attribute, dos_attr_volume);
            continue;
        }
        const int n = slot < label_after ? slot : slot - 1;
        EXPECT_EQ(e.name, file_name(n)) << "slot " << slot;
        EXPECT_EQ(e.size, 1u) << "slot " << slot;
        // File n holds block 4 + n alone: clusters 12 + 2n and 13 + 2n.
        EXPECT_EQ(e.first_cluster, 12 + 2 * n) << "slot " << slot;
        chains.emplace_back(12 + 2 * n, 1);
    }
    EXPECT_EQ(dos.left_off, files - (k.dos->root_entries - 1));
    EXPECT_EQ(dos.nul_named, 0);
    // Files 111 to 149 have no DOS entry: their blocks, 115 to 153, are marked bad so that no
    // DOS write can take them.
    const int unlisted = k.dos->root_entries - 1;
    expect_fat(raw.fat(0), k.dos->fat_entries, chains,
               {k.dos->bad(), {12 + 2 * unlisted, 2 * (files - unlisted)}});
    EXPECT_TRUE(std::equal(raw.fat(0).begin(), raw.fat(0).end(), raw.fat(1).begin()));
}

// A DOS name whose first byte is zero marks the end of the directory, so a CP/M file or label
// whose name begins with 0x00 gets no root slot: the entries after it move up, and the file's
// blocks are marked bad, every extent's. Those entries are counted apart from the ones that
// find the root full. The 720K disc, with a label.
TEST(RootDirectory, NamesBeginningWithZeroTakeNoSlot) {
    const format_facts& k = k720;
    testutil::temp_dir dir;
    const std::string image = dir.file("nul.dsk");
    std::unique_ptr<out_disc> disc;
    ASSERT_EQ(create(k, image, disc), ERR_OK);
    name11 label = cpm_name("ZLABEL     ");
    label[0] = 0;
    ASSERT_EQ(cpm_make_label(*disc, label.data()), ERR_OK);

    // 115 files of one block each, but file 5 runs over two directory entries and ten
    // blocks, and files 5 and 113 have names that begin with 0x00. 112 files fill the root;
    // file 114 finds no slot.
    constexpr int files = 115;
    struct placed {
        name11 name;
        int first_block;
        int blocks;
        bool nul;
    };
    std::vector<placed> put;
    int block = 4; // the first block after the 720K disc's CP/M directory
    for (int n = 0; n < files; ++n) {
        char text[32];
        std::snprintf(text, sizeof text, "F%03d    DAT", n);
        placed p{cpm_name(text), block, n == 5 ? 10 : 1, n == 5 || n == 113};
        if (p.nul) {
            p.name[0] = 0;
        }
        const std::size_t length = n == 5 ? 20000 : 100;
        ASSERT_EQ(put_file(*disc, 0, p.name, pattern(length, static_cast<uint32_t>(n))), ERR_OK);
        block += p.blocks;
        put.push_back(p);
    }
    dos_state dos;
    ASSERT_EQ(dos_overlay(format_for_size(k.size), *disc, dos), ERR_OK);
    EXPECT_EQ(dos.nul_named, 3); // the label, files 5 and 113
    EXPECT_EQ(dos.left_off, 1);  // file 114
    const raw_image raw = finish(std::move(disc), k, image, dir);

    std::vector<std::pair<int, int>> chains;
    std::vector<std::pair<int, int>> bad{k.dos->bad()};
    std::vector<name11> listed;
    for (int n = 0; n < files; ++n) {
        const placed& p = put[static_cast<std::size_t>(n)];
        const int cluster = 2 * p.first_block + 4;
        if (p.nul || n == files - 1) {
            bad.emplace_back(cluster, 2 * p.blocks);
        } else {
            chains.emplace_back(cluster, 1);
            listed.push_back(p.name);
        }
    }
    const auto entries = raw.entries();
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(k.dos->root_entries));
    for (std::size_t slot = 0; slot < entries.size(); ++slot) {
        EXPECT_EQ(entries[slot].name, listed[slot]) << "slot " << slot;
        EXPECT_EQ(entries[slot].attribute, 0) << "slot " << slot;
    }
    for (int copy = 0; copy < 2; ++copy) {
        SCOPED_TRACE("FAT copy " + std::to_string(copy));
        expect_fat(raw.fat(copy), k.dos->fat_entries, chains, bad);
    }
}

// A CP/M file without a DOS entry that holds the first data block (the one right after the
// CP/M directory, on the first cluster of the DOS data area): that block's clusters are marked
// bad like the file's others, so that no DOS write takes the cluster a DOS system allocates
// first.
class FirstDataBlock : public testing::TestWithParam<const format_facts*> {};

TEST_P(FirstDataBlock, ItsClustersAreMarkedBadToo) {
    const format_facts& k = *GetParam();
    testutil::temp_dir dir;
    const std::string image = dir.file("first.dsk");
    std::unique_ptr<out_disc> disc;
    ASSERT_EQ(create(k, image, disc), ERR_OK);
    const int per_block = disc->layout.block_size / static_cast<int>(k.dos->cluster_bytes);
    name11 hidden = cpm_name("HIDDEN  DAT");
    hidden[0] = 0;
    // Two blocks: the first data block and the one after it.
    ASSERT_EQ(put_file(*disc, 0, hidden,
                       pattern(static_cast<std::size_t>(2 * disc->layout.block_size), 1)),
              ERR_OK);
    const name11 shown = cpm_name("SHOWN   DAT");
    ASSERT_EQ(put_file(*disc, 0, shown, pattern(100, 2)), ERR_OK);
    dos_state dos;
    ASSERT_EQ(dos_overlay(format_for_size(k.size), *disc, dos), ERR_OK);
    EXPECT_EQ(dos.nul_named, 1);
    const raw_image raw = finish(std::move(disc), k, image, dir);

    const auto entries = raw.entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].name, shown);
    EXPECT_EQ(entries[0].first_cluster, k.dos->first_cluster + 2 * per_block);
    for (int copy = 0; copy < 2; ++copy) {
        SCOPED_TRACE("FAT copy " + std::to_string(copy));
        EXPECT_EQ(fat12_get(raw.fat(copy), k.dos->first_cluster), 0xFF7);
        expect_fat(raw.fat(copy), k.dos->fat_entries, {{k.dos->first_cluster + 2 * per_block, 1}},
                   {k.dos->bad(), {k.dos->first_cluster, 2 * per_block}});
    }
}

INSTANTIATE_TEST_SUITE_P(BothSizes, FirstDataBlock, testing::Values(&k180, &k720),
                         [](const auto& p) { return "k" + std::to_string(p.param->size); });

// The first block after the CP/M directory must start on a cluster boundary of the DOS data
// area. Moving the block layout by an odd number of sectors breaks that on a disc of two
// sectors per cluster, and the overlay then writes nothing at all.
struct align_case {
    const format_facts* kind;
    int16_t reserved_tracks;
    int result;
};

class Alignment : public testing::TestWithParam<align_case> {};

TEST_P(Alignment, OddGapIsRefusedBeforeAnyWrite) {
    const align_case& c = GetParam();
    const format_facts& k = *c.kind;
    testutil::temp_dir dir;
    const std::string image = dir.file("align.dsk");
    std::unique_ptr<out_disc> disc;
    ASSERT_EQ(create(k, image, disc), ERR_OK);
    ASSERT_EQ(put_file(*disc, 0, cpm_name("DATA    BIN"), pattern(3000, 1)), ERR_OK);
    const int16_t real_tracks = disc->layout.reserved_tracks;
    disc->layout.reserved_tracks = c.reserved_tracks;

    dskfault::reset();
    dos_state dos;
    EXPECT_EQ(dos_overlay(format_for_size(k.size), *disc, dos), c.result);
    if (c.result == ERR_ALIGN) {
        EXPECT_EQ(dskfault::count(call::lwrite), 0);
        EXPECT_TRUE(dskfault::log().empty());
    } else {
        EXPECT_EQ(dskfault::written_sectors(),
                  run_of(0, 1 + 2 * k.dos->fat_sectors + k.dos->root_sectors));
    }
    disc->layout.reserved_tracks = real_tracks;
    const raw_image raw = finish(std::move(disc), k, image, dir);
    if (c.result == ERR_ALIGN) {
        // Sector 0 still holds the +3DOS boot sector.
        const auto s0 = raw.sector(0);
        EXPECT_TRUE(
            std::equal(testutil::spec_of(k)->begin(), testutil::spec_of(k)->end(), s0.begin()));
        EXPECT_TRUE(all_of_byte(s0.subspan(testutil::spec_of(k)->size()), 0xE5));
        EXPECT_TRUE(all_of_byte(raw.sectors(1, k.dos->root_first + k.dos->root_sectors - 1), 0xE5));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, Alignment,
    testing::Values(align_case{&k720, 1, ERR_ALIGN}, // block 4 at sector 25, data at 14: gap 11
                    align_case{&k720, 3, ERR_ALIGN}, // gap 29
                    align_case{&k720, 4, ERR_OK},    // gap 38: 19 clusters
                    align_case{&k180, 2, ERR_OK}),   // one sector per cluster always fits
    [](const auto& p) {
        return "k" + std::to_string(p.param.kind->size) + "_reserved" +
               std::to_string(p.param.reserved_tracks);
    });

// A failing write ends the overlay at once with LibDsk's code; the sectors before it stay
// written and nothing after it is attempted. Every write position is tried.
class WriteFailure : public testing::TestWithParam<const format_facts*> {};

TEST_P(WriteFailure, FirstFailingWriteEndsTheOverlay) {
    const format_facts& k = *GetParam();
    const uint32_t system_sectors = 1 + 2 * k.dos->fat_sectors + k.dos->root_sectors;
    for (uint32_t n = 1; n <= system_sectors; ++n) {
        SCOPED_TRACE("failing write " + std::to_string(n));
        testutil::temp_dir dir;
        const std::string image = dir.file("fail.dsk");
        std::unique_ptr<out_disc> disc;
        ASSERT_EQ(create(k, image, disc), ERR_OK);
        ASSERT_EQ(put_file(*disc, 0, cpm_name("DATA    BIN"), pattern(1500, n)), ERR_OK);

        dskfault::reset();
        dskfault::fail_nth(call::lwrite, static_cast<int>(n), DSK_ERR_NOTRDY);
        dos_state dos;
        EXPECT_EQ(dos_overlay(format_for_size(k.size), *disc, dos), DSK_ERR_NOTRDY);
        const auto& log = dskfault::log();
        ASSERT_EQ(log.size(), n);
        for (uint32_t i = 0; i < n; ++i) {
            EXPECT_EQ(log[i].kind, call::lwrite);
            EXPECT_EQ(log[i].a, i);
            EXPECT_EQ(log[i].failed, i + 1 == n);
        }

        dskfault::reset();
        const raw_image raw = finish(std::move(disc), k, image, dir);
        // What the overlay reached holds DOS structures; the rest is as it was before: the
        // +3DOS boot sector and format filler.
        const auto s0 = raw.sector(0);
        const bool plus3_boot =
            std::equal(testutil::spec_of(k)->begin(), testutil::spec_of(k)->end(), s0.begin()) &&
            all_of_byte(s0.subspan(testutil::spec_of(k)->size()), 0xE5);
        EXPECT_EQ(plus3_boot, n == 1);
        EXPECT_EQ(s0[0] == 0xEB && s0[510] == 0x55 && s0[511] == 0xAA, n > 1);
        for (uint32_t s = 1; s < system_sectors; ++s) {
            EXPECT_EQ(all_of_byte(raw.sector(s), 0xE5), s + 1 >= n) << "sector " << s;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BothSizes, WriteFailure, testing::Values(&k180, &k720),
                         [](const auto& p) { return "k" + std::to_string(p.param->size); });

} // namespace
