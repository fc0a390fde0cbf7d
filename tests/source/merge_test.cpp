// SPDX-License-Identifier: GPL-3.0-or-later
// Merging several dumps of one disc, in the source reader: EDSK, IMD, raw and squeezed dumps
// written by the tests, each with its own damaged sectors, read through the real LibDsk. Every
// input is read once, whole, before anything else; then each sector comes from the first
// input that read it clean, the directory as the files; a sector no input read clean answers
// with the first "Data error." bytes; conflicts and another disc's dump are found.

#include "source/source.h"

#include "common/errors.h"
#include "damaged_image.h"
#include "dskfault.h"
#include "source_test_util.h"
#include "srcfixture.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace srctest;
using dskfault::call;
using quarneld::src_dir_entry;
using quarneld::src_disc;
using quarneld::src_file;
using quarneld::src_read_mode;
using testutil::temp_dir;

constexpr uint32_t extent = 16384;
constexpr int file_entry = 0; // the test file's first entry: the first file added

// The disc of the tests: one 40000-byte file of three extents.
struct test_disc {
    sf::disc d = sf::make_disc(sf::layout::standard);
    std::vector<uint8_t> data = sf::pattern(40000, 7);
    test_disc() { EXPECT_EQ(sf::add_file(d, 0, "DATA", "BIN", data), file_entry); }
};

// The sector that holds byte `offset` of the file.
sf::place sector_at(const test_disc& t, uint32_t offset) {
    const sf::entry_bytes e = sf::get_entry(t.d, file_entry + static_cast<int>(offset / extent));
    const uint8_t block = e[sf::ent_al + (offset % extent) / sf::block_size];
    return sf::block_place(t.d.lay, block,
                           static_cast<int>(offset % sf::block_size) / sf::sector_size);
}

quarneld::phys_sector phys(sf::place p) {
    return {static_cast<dsk_pcyl_t>(p.cylinder), 0, static_cast<dsk_psect_t>(p.sector)};
}

std::string edsk(const temp_dir& dir, const char* name, const sf::disc& d,
                 std::vector<damaged::edsk_sector_fault> faults) {
    const std::string path = dir.file(name);
    EXPECT_TRUE(damaged::write_edsk(d, path, faults)) << path;
    return path;
}

std::string imd(const temp_dir& dir, const char* name, const sf::disc& d,
                std::vector<damaged::imd_sector_fault> faults) {
    const std::string path = dir.file(name);
    EXPECT_TRUE(damaged::write_imd(d, path, faults)) << path;
    return path;
}

// Opens the source and the merge images as a merging run does; gives the first failure.
int open_merged(src_disc& src, src_read_mode mode, const std::string& source,
                const std::vector<std::string>& merges, int* failed = nullptr) {
    src.read_mode = mode;
    src.merging = true;
    if (int err = quarneld::src_open_disc(src, source.c_str(), nullptr, nullptr,
                                          quarneld::src_layouts[0]);
        err != DSK_ERR_OK) {
        return err;
    }
    for (std::size_t k = 0; k < merges.size(); ++k) {
        if (int err = quarneld::src_merge_add(src, merges[k].c_str()); err != DSK_ERR_OK) {
            if (failed != nullptr) {
                *failed = static_cast<int>(k);
            }
            return err;
        }
    }
    return quarneld::src_merge_finish(src);
}

// The input a sector's record came from (src_sector::from).
int from_of(const src_disc& src, sf::place p) {
    const quarneld::src_sector* got = nullptr;
    EXPECT_EQ(quarneld::src_read_sector(src, phys(p), got), DSK_ERR_OK);
    return got != nullptr ? got->from : -2;
}

// The disc's sectors whose record came from input k.
int taken_from(const src_disc& src, int k) {
    int n = 0;
    for (int i = 0; i < quarneld::src_disc_sectors; ++i) {
        const quarneld::src_sector* got = nullptr;
        const quarneld::phys_sector s{static_cast<dsk_pcyl_t>(i / 16), 0,
                                      static_cast<dsk_psect_t>(i % 16)};
        EXPECT_EQ(quarneld::src_read_sector(src, s, got), DSK_ERR_OK);
        n += got != nullptr && got->from == k ? 1 : 0;
    }
    return n;
}

struct streamed {
    int err = 0;
    std::vector<uint8_t> bytes;
    std::vector<quarneld::src_damaged_sector> damage;
    uint32_t merged = 0;
};

streamed read_whole_file(const src_disc& src) {
    streamed out;
    src_file f;
    out.err = quarneld::src_open(src, f, src_dir_entry(src.src_dir, file_entry));
    while (out.err == DSK_ERR_OK) {
        std::span<const uint8_t> run;
        out.err = quarneld::src_next_run(src, f, run);
        if (run.empty()) {
            break;
        }
        out.bytes.insert(out.bytes.end(), run.begin(), run.end());
    }
    const auto d = quarneld::src_damage(f);
    out.damage.assign(d.begin(), d.end());
    out.merged = f.merged_sectors;
    return out;
}

// ---------------------------------------------------------------------------------------

// Two damaged dumps that fail in different places, the directory among them: strictly read,
// the merge gives the whole file and the whole directory, each input read exactly once.
TEST(SourceMerge, TwoDamagedDumpsGiveTheWholeDiscEachInputReadOnce) {
    const test_disc t;
    temp_dir dir;
    const sf::place dir0 = sf::dir_place(t.d.lay, 0); // the file's entries
    const sf::place first = sector_at(t, 0);
    const sf::place middle = sector_at(t, 20000);
    const sf::place late = sector_at(t, 33000);
    const std::string a =
        edsk(dir, "a.edsk", t.d,
             {{dir0, damaged::edsk_fault::crc_error}, {first, damaged::edsk_fault::missing_id}});
    const std::string b =
        imd(dir, "b.imd", t.d,
            {{middle, damaged::imd_fault::data_error}, {late, damaged::imd_fault::unreadable}});

    dskfault::reset();
    src_disc src;
    ASSERT_EQ(open_merged(src, src_read_mode::strict, a, {b}), DSK_ERR_OK);
    EXPECT_EQ(dskfault::count(call::pread), 2 * quarneld::src_disc_sectors);
    // Every sector of each input once, in disc order, the source first.
    const std::vector<psect> reads = preads();
    for (int i = 0; i < 2 * quarneld::src_disc_sectors; ++i) {
        const int s = i % quarneld::src_disc_sectors;
        ASSERT_EQ(reads[static_cast<std::size_t>(i)],
                  (psect{static_cast<uint32_t>(s / 16), 0, static_cast<uint32_t>(s % 16)}));
    }
    EXPECT_EQ(src.dir_damage_count, 0);

    dskfault::reset();
    const streamed got = read_whole_file(src);
    EXPECT_EQ(dskfault::count(call::pread), 0) << "the store answers every read";
    EXPECT_EQ(got.err, DSK_ERR_OK);
    EXPECT_EQ(got.bytes, t.data);
    EXPECT_TRUE(got.damage.empty());
    EXPECT_EQ(got.merged, 1u) << "the file's first sector";

    EXPECT_EQ(from_of(src, dir0), 1);
    EXPECT_EQ(from_of(src, first), 1);
    EXPECT_EQ(from_of(src, middle), 0);
    EXPECT_EQ(from_of(src, late), 0);
    EXPECT_EQ(taken_from(src, 1), 2);
    EXPECT_EQ(src.conflict_count, 0);
    // The merge image as it was opened: detected, not the source's type.
    EXPECT_STREQ(src.merge_images[0]->type.data(), "imd");
    EXPECT_STREQ(src.merge_images[0]->compression.data(), "");
}

// A third dump is needed for one sector that the first two both fail at.
TEST(SourceMerge, AThirdDumpFillsWhatTheFirstTwoLack) {
    const test_disc t;
    temp_dir dir;
    const sf::place s = sector_at(t, 17000);
    const std::string a = edsk(dir, "a.edsk", t.d, {{s, damaged::edsk_fault::crc_error}});
    const std::string b = imd(dir, "b.imd", t.d, {{s, damaged::imd_fault::unreadable}});
    const std::string raw = dir.file("c.raw");
    ASSERT_EQ(sf::write_image(t.d, raw, "raw"), DSK_ERR_OK);

    src_disc src;
    ASSERT_EQ(open_merged(src, src_read_mode::strict, a, {b, raw}), DSK_ERR_OK);
    const streamed got = read_whole_file(src);
    EXPECT_EQ(got.err, DSK_ERR_OK);
    EXPECT_EQ(got.bytes, t.data);
    EXPECT_EQ(from_of(src, s), 2);
    EXPECT_EQ(taken_from(src, 1), 0);
    EXPECT_EQ(taken_from(src, 2), 1);
}

// A sector that no input reads clean is damaged as it would be in one dump: the first input
// that gave "Data error." answers (its bytes for -keepbad), else the source.
TEST(SourceMerge, ASectorBadInEveryInputAnswersWithTheFirstDataError) {
    const test_disc t;
    const uint32_t at = 20480; // a whole sector of the file
    const sf::place s = sector_at(t, at);
    // The second dump's copy of the sector, read with a data error, holds other bytes.
    sf::disc other = t.d;
    const std::vector<uint8_t> other_bytes = sf::pattern(sf::sector_size, 99);
    ASSERT_EQ(sf::set_sector(other, s.cylinder, s.sector, other_bytes), 0);
    const std::vector<uint8_t> own(t.data.begin() + at, t.data.begin() + at + sf::sector_size);

    struct row {
        const char* name;
        damaged::edsk_fault source_fault;
        src_read_mode mode;
        int code;                         // the damage's code
        bool kept;                        // the bytes as read, else the fill
        const std::vector<uint8_t>* want; // the sector's bytes in the file
    };
    const std::vector<uint8_t> fill = damaged::bad_sector_fill(sf::sector_size);
    const row rows[] = {
        {"source data error kept", damaged::edsk_fault::crc_error, src_read_mode::keep_bad,
         DSK_ERR_DATAERR, true, &own},
        {"merge data error kept", damaged::edsk_fault::no_address_mark, src_read_mode::keep_bad,
         DSK_ERR_DATAERR, true, &other_bytes},
        {"filled under -salvage", damaged::edsk_fault::no_address_mark, src_read_mode::salvage,
         DSK_ERR_DATAERR, false, &fill},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        temp_dir dir;
        const std::string a = edsk(dir, "a.edsk", t.d, {{s, r.source_fault}});
        const std::string b = imd(dir, "b.imd", other, {{s, damaged::imd_fault::data_error}});
        src_disc src;
        ASSERT_EQ(open_merged(src, r.mode, a, {b}), DSK_ERR_OK);
        const streamed got = read_whole_file(src);
        EXPECT_EQ(got.err, DSK_ERR_OK);
        ASSERT_EQ(got.damage.size(), 1u);
        EXPECT_EQ(got.damage[0].offset, at);
        EXPECT_EQ(got.damage[0].code, r.code);
        EXPECT_EQ(got.damage[0].kept, r.kept);
        ASSERT_EQ(got.bytes.size(), t.data.size());
        EXPECT_TRUE(std::equal(r.want->begin(), r.want->end(), got.bytes.begin() + at));
        EXPECT_EQ(from_of(src, s), quarneld::src_from_none);
    }

    // Without -salvage the file fails there, as a strict read of one dump would.
    temp_dir dir;
    const std::string a = edsk(dir, "a.edsk", t.d, {{s, damaged::edsk_fault::no_address_mark}});
    const std::string b = imd(dir, "b.imd", t.d, {{s, damaged::imd_fault::unreadable}});
    src_disc src;
    ASSERT_EQ(open_merged(src, src_read_mode::strict, a, {b}), DSK_ERR_OK);
    EXPECT_EQ(read_whole_file(src).err, DSK_ERR_NOADDR) << "the source's code";
}

// A sector no input reads clean is weak when it is weak in the input whose bytes are kept:
// the first that gave "Data error.", whatever the others hold.
TEST(SourceMerge, AWeakSectorIsWeakInTheInputWhoseBytesAreKept) {
    const test_disc t;
    const uint32_t at = 8192;
    const sf::place s = sector_at(t, at);
    const std::vector<uint8_t> own(t.data.begin() + at, t.data.begin() + at + sf::sector_size);

    enum class dump { edsk_weak, imd_data_error, imd_unreadable };
    struct row {
        const char* name;
        dump source;
        dump merge;
        bool weak;
    };
    const row rows[] = {
        {"the source's weak copy kept", dump::edsk_weak, dump::imd_data_error, true},
        {"the source's data error kept, the merge's weak copy not", dump::imd_data_error,
         dump::edsk_weak, false},
        {"the source gives no data: the merge's weak copy kept", dump::imd_unreadable,
         dump::edsk_weak, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        temp_dir dir;
        const auto write = [&](const char* name, dump kind) {
            switch (kind) {
            case dump::edsk_weak:
                return edsk(dir, name, t.d, {{s, damaged::edsk_fault::weak}});
            case dump::imd_data_error:
                return imd(dir, name, t.d, {{s, damaged::imd_fault::data_error}});
            case dump::imd_unreadable:
                break;
            }
            return imd(dir, name, t.d, {{s, damaged::imd_fault::unreadable}});
        };
        const std::string a = write("a.img", r.source);
        const std::string b = write("b.img", r.merge);
        src_disc src;
        ASSERT_EQ(open_merged(src, src_read_mode::keep_bad, a, {b}), DSK_ERR_OK);
        const streamed got = read_whole_file(src);
        EXPECT_EQ(got.err, DSK_ERR_OK);
        ASSERT_EQ(got.damage.size(), 1u);
        EXPECT_EQ(got.damage[0].code, DSK_ERR_DATAERR);
        EXPECT_TRUE(got.damage[0].kept);
        EXPECT_EQ(got.damage[0].weak, r.weak);
        // The bytes of the kept input's first read: the disc's own, or a weak sector's other
        // copy (LibDsk chooses which copy a read gives).
        ASSERT_EQ(got.bytes.size(), t.data.size());
        const std::span<const uint8_t> kept(got.bytes.data() + at, sf::sector_size);
        const sf::sector_bytes other = damaged::weak_copy(own);
        EXPECT_TRUE(std::equal(own.begin(), own.end(), kept.begin()) ||
                    (r.weak && std::equal(other.begin(), other.end(), kept.begin())));
        EXPECT_EQ(from_of(src, s), quarneld::src_from_none);
    }
}

// The map of a merged disc says where each sector's record came from: the source, a merge
// image, or none where no input read it clean.
TEST(SourceMerge, TheMapSaysWhereEachSectorCameFrom) {
    const test_disc t;
    temp_dir dir;
    const sf::place dir0 = sf::dir_place(t.d.lay, 0);
    const sf::place boot{0, 3};
    const sf::place both = sector_at(t, 1024);
    const std::string a =
        edsk(dir, "a.edsk", t.d,
             {{dir0, damaged::edsk_fault::crc_error}, {both, damaged::edsk_fault::crc_error}});
    const std::string b =
        imd(dir, "b.imd", t.d,
            {{boot, damaged::imd_fault::unreadable}, {both, damaged::imd_fault::unreadable}});
    const std::string c = imd(dir, "c.imd", t.d, {{both, damaged::imd_fault::unreadable}});
    src_disc src;
    ASSERT_EQ(open_merged(src, src_read_mode::salvage, a, {b, c}), DSK_ERR_OK);
    quarneld::src_disc_map map;
    ASSERT_EQ(quarneld::src_map_disc(src, map), DSK_ERR_OK);
    const auto from = [&](sf::place p) {
        return map.sectors[static_cast<std::size_t>(p.cylinder * 16 + p.sector)].from;
    };
    EXPECT_EQ(from(dir0), 1);
    EXPECT_EQ(from(boot), 0) << "the source read it clean";
    EXPECT_EQ(from(both), quarneld::src_from_none);
    EXPECT_EQ(from(sector_at(t, 0)), 0);
    EXPECT_EQ(taken_from(src, 1), 1);
    EXPECT_EQ(taken_from(src, 2), 0);
}

// Two clean reads with different bytes: the first in input order is used, and the conflict
// names the first two inputs that differ.
TEST(SourceMerge, CleanReadsThatDifferAreConflictsAndTheFirstIsUsed) {
    const test_disc t;
    const uint32_t at = 4096;
    const sf::place s = sector_at(t, at);
    sf::disc changed = t.d;
    const std::vector<uint8_t> other_bytes = sf::pattern(sf::sector_size, 5);
    ASSERT_EQ(sf::set_sector(changed, s.cylinder, s.sector, other_bytes), 0);

    struct row {
        const char* name;
        bool source_bad; // the source fails there, so the first merge image is the first clean
        int first;
        int second;
        const std::vector<uint8_t>* want;
    };
    const std::vector<uint8_t> own(t.data.begin() + at, t.data.begin() + at + sf::sector_size);
    const row rows[] = {{"source and second dump", false, 0, 2, &own},
                        {"the two merge images", true, 1, 2, &own}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        temp_dir dir;
        const std::string a = r.source_bad
                                  ? edsk(dir, "a.edsk", t.d, {{s, damaged::edsk_fault::crc_error}})
                                  : edsk(dir, "a.edsk", t.d, {});
        const std::string b = imd(dir, "b.imd", t.d, {}); // the same bytes: no conflict
        const std::string c = edsk(dir, "c.edsk", changed, {});
        src_disc src;
        ASSERT_EQ(open_merged(src, src_read_mode::strict, a, {b, c}), DSK_ERR_OK);
        ASSERT_EQ(src.conflict_count, 1);
        const quarneld::src_merge_conflict& k = src.conflicts[0];
        EXPECT_EQ(k.where.cyl, static_cast<dsk_pcyl_t>(s.cylinder));
        EXPECT_EQ(k.where.sector, static_cast<dsk_psect_t>(s.sector));
        EXPECT_EQ(k.first, r.first);
        EXPECT_EQ(k.second, r.second);
        const streamed got = read_whole_file(src);
        EXPECT_EQ(got.bytes, t.data);
    }
}

// A dump of another disc is refused where a directory sector reads clean in both and differs;
// a directory sector that the source cannot read is no proof either way.
TEST(SourceMerge, AnotherDiscsDumpIsRefused) {
    const test_disc t;
    sf::disc other = t.d;
    ASSERT_GE(sf::add_file(other, 0, "MORE", "TXT", sf::pattern(100, 3)), 0); // entry 3: sector 0
    temp_dir dir;
    const std::string a = edsk(dir, "a.edsk", t.d, {});
    const std::string b = edsk(dir, "b.edsk", other, {});
    {
        src_disc src;
        int failed = -1;
        EXPECT_EQ(open_merged(src, src_read_mode::strict, a, {a, b}, &failed),
                  quarneld::ERR_MERGE_OTHER_DISC);
        EXPECT_EQ(failed, 1);
    }
    const std::string a_bad =
        edsk(dir, "a-bad.edsk", t.d, {{sf::dir_place(t.d.lay, 0), damaged::edsk_fault::crc_error}});
    src_disc src;
    ASSERT_EQ(open_merged(src, src_read_mode::strict, a_bad, {b}), DSK_ERR_OK);
    EXPECT_EQ(from_of(src, sf::dir_place(t.d.lay, 0)), 1);
}

// Merge images opened as the source is: a squeezed one detected, an empty file, and ones
// LibDsk cannot open. (One that holds none of the disc's sectors in its geometry is refused
// through the binary, where LibDsk's own losses of memory in its type detection are not the
// test's.)
TEST(SourceMerge, MergeImagesAreOpenedAsTheSourceIs) {
    const test_disc t;
    temp_dir dir;
    const sf::place s = sector_at(t, 0);
    const std::string a = edsk(dir, "a.edsk", t.d, {{s, damaged::edsk_fault::crc_error}});
    const std::string sq = dir.file("b.dsk.sq");
    ASSERT_EQ(sf::write_image(t.d, sq, "dsk", "sq"), DSK_ERR_OK);
    {
        src_disc src;
        ASSERT_EQ(open_merged(src, src_read_mode::strict, a, {sq}), DSK_ERR_OK);
        EXPECT_STREQ(src.merge_images[0]->type.data(), "dsk");
        EXPECT_STREQ(src.merge_images[0]->compression.data(), "sq");
        EXPECT_EQ(read_whole_file(src).bytes, t.data);
        EXPECT_EQ(from_of(src, s), 1);
    }

    const std::string empty = dir.file("empty.dsk");
    testutil::write_file(empty, {});
    const std::string corrupt = dir.file("corrupt.sq");
    std::vector<uint8_t> squeezed = testutil::read_file(sq);
    squeezed.resize(squeezed.size() / 2);
    testutil::write_file(corrupt, squeezed);
    struct row {
        std::string path;
        int code;
    };
    const row rows[] = {{empty, quarneld::ERR_SRC_EMPTY},
                        {dir.file("missing.dsk"), DSK_ERR_SYSERR},
                        {corrupt, DSK_ERR_SYSERR}}; // LibDsk gives up on a squeeze cut short
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        src_disc src;
        int failed = -1;
        EXPECT_EQ(open_merged(src, src_read_mode::strict, a, {r.path}, &failed), r.code);
        EXPECT_EQ(failed, 0);
    }
}

// Without -merge nothing changes: reads go to LibDsk as they are asked for.
TEST(SourceMerge, WithoutMergeEveryReadGoesToLibDsk) {
    const test_disc t;
    temp_dir dir;
    const std::string a = edsk(dir, "a.edsk", t.d, {});
    src_disc src;
    dskfault::reset();
    ASSERT_EQ(quarneld::src_open_disc(src, a.c_str(), nullptr, nullptr, quarneld::src_layouts[0]),
              DSK_ERR_OK);
    EXPECT_EQ(dskfault::count(call::pread), quarneld::src_sectors) << "the directory alone";
    const streamed got = read_whole_file(src);
    EXPECT_EQ(got.bytes, t.data);
    EXPECT_EQ(got.merged, 0u);
    EXPECT_GT(dskfault::count(call::pread), quarneld::src_sectors);
}

} // namespace
