// SPDX-License-Identifier: GPL-3.0-or-later
// Reading damaged source discs: EDSK and IMD images with real damaged sectors, read through
// the real LibDsk in each read mode. Strict mode fails at the first unreadable sector as it
// always has; the salvage modes hand out the whole file with the fill pattern exactly where
// the damage is (or, keeping bad data, the bytes as read), list every damaged sector with its
// place in the file and on the disc, and read every sector once. The directory likewise.

#include "source/source.h"

#include "damaged_image.h"
#include "dskfault.h"
#include "source_test_util.h"
#include "srcfixture.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace srctest;
using dskfault::call;
using quarneld::src_damaged_sector;
using quarneld::src_dir_entry;
using quarneld::src_disc;
using quarneld::src_file;
using quarneld::src_read_mode;
using testutil::temp_dir;

constexpr uint32_t extent = 16384;

// What an unreadable sector becomes, from the tests' own description.
using damaged::bad_sector_fill;

const char* mode_name(src_read_mode m) {
    switch (m) {
    case src_read_mode::strict:
        return "strict";
    case src_read_mode::salvage:
        return "salvage";
    case src_read_mode::keep_bad:
        return "keep_bad";
    }
    return "?";
}

// ---------------------------------------------------------------------------------------
// Damaged images.

// One kind of damage, in the image format that records it.
struct damage_kind {
    std::string name;
    bool imd = false;
    damaged::edsk_fault edsk{};
    damaged::imd_fault imd_kind{};
    dsk_err_t code = DSK_ERR_OK; // what LibDsk gives for it
    bool weak = false;           // two stored copies
};

std::ostream& operator<<(std::ostream& os, const damage_kind& k) {
    return os << k.name;
}

const damage_kind crc_error{"edsk_crc", false, damaged::edsk_fault::crc_error, {}, DSK_ERR_DATAERR};
const damage_kind no_address_mark{
    "edsk_no_address_mark", false, damaged::edsk_fault::no_address_mark, {}, DSK_ERR_NOADDR};
const damage_kind missing_id{
    "edsk_missing_id", false, damaged::edsk_fault::missing_id, {}, DSK_ERR_NOADDR};
const damage_kind weak{"edsk_weak", false, damaged::edsk_fault::weak, {}, DSK_ERR_DATAERR, true};
const damage_kind imd_unreadable{
    "imd_unreadable", true, {}, damaged::imd_fault::unreadable, DSK_ERR_NODATA};
const damage_kind imd_data_error{
    "imd_data_error", true, {}, damaged::imd_fault::data_error, DSK_ERR_DATAERR};

const std::vector<damage_kind> all_kinds{crc_error, no_address_mark, missing_id,
                                         weak,      imd_unreadable,  imd_data_error};

// A damage of this kind at each place, in the one image format.
struct hit {
    sf::place where;
    damage_kind kind;
};

// Writes the disc with the damage; the image's name gives its format away only by its bytes.
std::string write_damaged(const sf::disc& d, const temp_dir& dir, const std::vector<hit>& hits) {
    const bool imd = !hits.empty() && hits.front().kind.imd;
    const std::string path = dir.file(imd ? "damaged.imd" : "damaged.edsk");
    bool written = false;
    if (imd) {
        std::vector<damaged::imd_sector_fault> f;
        for (const hit& h : hits) {
            EXPECT_TRUE(h.kind.imd) << "one image format for all the damage";
            f.push_back({h.where, h.kind.imd_kind});
        }
        written = damaged::write_imd(d, path, f);
    } else {
        std::vector<damaged::edsk_sector_fault> f;
        for (const hit& h : hits) {
            EXPECT_FALSE(h.kind.imd) << "one image format for all the damage";
            f.push_back({h.where, h.kind.edsk});
        }
        written = damaged::write_edsk(d, path, f);
    }
    EXPECT_TRUE(written) << path;
    return path;
}

// Opens the image as the program does, in a read mode, with the directory loaded.
int open_source(const std::string& path, bool cpm, src_read_mode mode, src_disc& src) {
    src.read_mode = mode;
    return quarneld::src_open_disc(src, path.c_str(), nullptr, nullptr,
                                   quarneld::src_layout_of(cpm));
}

// ---------------------------------------------------------------------------------------
// Where a file's bytes are.

struct placed_file {
    int first = 0; // its first directory entry; the later ones follow it
    std::vector<uint8_t> data;
};

// The sector that holds byte `offset` of a file added with add_file to an empty directory.
sf::place sector_of(const sf::disc& d, const placed_file& f, uint32_t offset) {
    const sf::entry_bytes e = sf::get_entry(d, f.first + static_cast<int>(offset / extent));
    const uint8_t block = e[sf::ent_al + (offset % extent) / sf::block_size];
    EXPECT_NE(block, 0) << "offset " << offset << " lies in an empty slot";
    return sf::block_place(d.lay, block,
                           static_cast<int>(offset % sf::block_size) / sf::sector_size);
}

// Every sector of the blocks the file's entries name, once each.
std::vector<psect> sectors_of(const sf::disc& d, const placed_file& f) {
    std::vector<psect> out;
    for (uint32_t ex = 0; ex * extent < f.data.size(); ++ex) {
        const sf::entry_bytes e = sf::get_entry(d, f.first + static_cast<int>(ex));
        for (std::size_t s = 0; s < sf::al_slots; ++s) {
            if (const uint8_t b = e[sf::ent_al + s]; b != 0) {
                for (int k = 0; k < sf::sectors_per_block; ++k) {
                    const sf::place p = sf::block_place(d.lay, b, k);
                    out.push_back(
                        {static_cast<uint32_t>(p.cylinder), 0, static_cast<uint32_t>(p.sector)});
                }
            }
        }
    }
    return out;
}

psect psect_of(sf::place p) {
    return {static_cast<uint32_t>(p.cylinder), 0, static_cast<uint32_t>(p.sector)};
}

psect psect_of(const quarneld::phys_sector& s) {
    return {s.cyl, s.head, s.sector};
}

// How often each sector was read since the last dskfault::reset().
std::map<std::tuple<uint32_t, uint32_t, uint32_t>, int> read_counts() {
    std::map<std::tuple<uint32_t, uint32_t, uint32_t>, int> n;
    for (const psect& p : preads()) {
        ++n[{p.cyl, p.head, p.sec}];
    }
    return n;
}

// ---------------------------------------------------------------------------------------
// Reading a file.

struct streamed {
    int open_err = 0;
    int err = 0; // the first failure after the open
    std::vector<uint8_t> bytes;
    std::vector<src_damaged_sector> damage;
};

// Opens the file on its first entry and takes runs up to its end or first failure.
streamed read_file(const src_disc& src, src_file& f, int first_entry) {
    streamed out;
    out.open_err = quarneld::src_open(src, f, src_dir_entry(src.src_dir, first_entry));
    if (out.open_err != DSK_ERR_OK) {
        return out;
    }
    for (int calls = 0; calls < 1000; ++calls) {
        std::span<const uint8_t> run;
        out.err = quarneld::src_next_run(src, f, run);
        if (out.err != DSK_ERR_OK || run.empty()) {
            break;
        }
        out.bytes.insert(out.bytes.end(), run.begin(), run.end());
    }
    const auto d = quarneld::src_damage(f);
    out.damage.assign(d.begin(), d.end());
    return out;
}

// The bytes of `data` with [at, at + n) replaced by `with`'s first n bytes.
std::vector<uint8_t> patched(std::vector<uint8_t> data, uint32_t at,
                             const std::vector<uint8_t>& with) {
    std::copy_n(with.begin(), std::min<std::size_t>(with.size(), data.size() - at),
                data.begin() + at);
    return data;
}

std::string describe(const src_damaged_sector& d) {
    return "offset " + std::to_string(d.offset) + " length " + std::to_string(d.length) +
           (d.kept ? " kept" : " filled") + " code " + std::to_string(d.code) + " at c" +
           std::to_string(d.where.cyl) + " h" + std::to_string(d.where.head) + " s" +
           std::to_string(d.where.sector);
}

void expect_damage(const std::vector<src_damaged_sector>& got,
                   const std::vector<src_damaged_sector>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(describe(got[i]), describe(want[i])) << "damaged sector " << i;
    }
}

src_damaged_sector damaged_at(uint32_t offset, uint16_t length, bool kept, int code, sf::place p) {
    src_damaged_sector d;
    d.offset = offset;
    d.length = length;
    d.kept = kept;
    d.code = code;
    d.where = {static_cast<dsk_pcyl_t>(p.cylinder), 0, static_cast<dsk_psect_t>(p.sector)};
    return d;
}

// A disc with a three-extent file (40000 bytes) and a small one after it.
struct two_files {
    sf::disc d;
    placed_file big;
    placed_file small;
};

two_files make_two_files(bool cpm, uint32_t small_len = 900) {
    two_files t{sf::make_disc(layout_of(cpm)), {}, {}};
    t.big.data = sf::pattern(40000, 21);
    t.big.first = sf::add_file(t.d, 0, "DATA", "BIN", t.big.data);
    t.small.data = sf::pattern(small_len, 22);
    t.small.first = sf::add_file(t.d, 3, "SMALL", "TXT", t.small.data);
    EXPECT_GE(t.big.first, 0);
    EXPECT_GE(t.small.first, 0);
    return t;
}

// ---------------------------------------------------------------------------------------
// Each kind of damage in each read mode.

// The reads of a damaged sector: one, or in the salvage modes up to four for a data error on a
// type that does not say how many copies it stores (IMD), to tell a weak sector; an IMD data
// error reads the same each time, so all four are made.
int reads_of(const damage_kind& kind, src_read_mode mode) {
    return kind.imd && kind.code == DSK_ERR_DATAERR && mode != src_read_mode::strict ? 4 : 1;
}

// The reads expected: each sector once, the damaged one as often as reads_of says, in turn.
std::vector<psect> with_rereads(std::vector<psect> reads, psect damaged, int n) {
    for (auto it = reads.begin(); it != reads.end(); ++it) {
        if (*it == damaged) {
            reads.insert(it + 1, static_cast<std::size_t>(n - 1), damaged);
            break;
        }
    }
    return reads;
}

// Every kind of damage, in every read mode, in both layouts; each case named for all three.
using kind_mode_layout = std::tuple<damage_kind, src_read_mode, bool>;
auto every_kind_mode_and_layout() {
    return ::testing::Combine(
        ::testing::ValuesIn(all_kinds),
        ::testing::Values(src_read_mode::strict, src_read_mode::salvage, src_read_mode::keep_bad),
        ::testing::Bool());
}
std::string case_name(const ::testing::TestParamInfo<kind_mode_layout>& pi) {
    return std::get<0>(pi.param).name + "_" + mode_name(std::get<1>(pi.param)) + "_" +
           layout_name(std::get<2>(pi.param));
}

class OneDamagedSector
    : public ::testing::TestWithParam<std::tuple<damage_kind, src_read_mode, bool>> {};

TEST_P(OneDamagedSector, GivesTheModesBytesAndDamageList) {
    const auto& [kind, mode, cpm] = GetParam();
    const two_files t = make_two_files(cpm);
    // In the second extent: block slot 3, its third sector.
    const uint32_t at = extent + 3 * sf::block_size + 2 * sf::sector_size;
    const sf::place where = sector_of(t.d, t.big, at);
    temp_dir dir;
    const std::string path = write_damaged(t.d, dir, {{where, kind}});
    const std::vector<uint8_t> stored = sf::physical_image(t.d);

    src_disc src;
    ASSERT_EQ(open_source(path, cpm, mode, src), DSK_ERR_OK);
    EXPECT_EQ(src.dir_damage_count, 0);
    auto f = std::make_unique<src_file>();
    dskfault::reset();
    const streamed got = read_file(src, *f, t.big.first);
    ASSERT_EQ(got.open_err, DSK_ERR_OK);

    // No sector is read twice (but to tell a weak one); an EDSK weak sector's one read is all
    // the file holds of it.
    for (const auto& [sector, n] : read_counts()) {
        const bool damaged =
            psect{std::get<0>(sector), std::get<1>(sector), std::get<2>(sector)} == psect_of(where);
        EXPECT_EQ(n, damaged ? reads_of(kind, mode) : 1)
            << "c" << std::get<0>(sector) << " s" << std::get<2>(sector);
    }
    const std::vector<psect> reads = preads();

    if (mode == src_read_mode::strict) {
        // The first unreadable sector ends the file with its code, as it always has.
        EXPECT_EQ(got.err, kind.code);
        EXPECT_EQ(got.bytes.size(), extent);
        EXPECT_TRUE(got.damage.empty());
        ASSERT_FALSE(reads.empty());
        EXPECT_EQ(reads.back(), psect_of(where));
        return;
    }

    EXPECT_EQ(got.err, DSK_ERR_OK);
    EXPECT_EQ(f->first_failure, kind.code);
    EXPECT_EQ(reads, with_rereads(sectors_of(t.d, t.big), psect_of(where), reads_of(kind, mode)));
    const bool kept = mode == src_read_mode::keep_bad && kind.code == DSK_ERR_DATAERR;
    expect_damage(got.damage, {damaged_at(at, sf::sector_size, kept, kind.code, where)});
    ASSERT_EQ(got.bytes.size(), t.big.data.size());
    if (!kept) {
        EXPECT_EQ(got.bytes, patched(t.big.data, at, bad_sector_fill(sf::sector_size)));
        return;
    }
    if (!kind.weak) {
        EXPECT_EQ(got.bytes, t.big.data) << "the bytes as stored";
        return;
    }
    // One whole copy of the weak sector, whichever the read gave.
    const std::span<const uint8_t> first = sf::image_sector(stored, where);
    const sf::sector_bytes second = damaged::weak_copy(first);
    const std::vector<uint8_t> with_second =
        patched(t.big.data, at, std::vector<uint8_t>(second.begin(), second.end()));
    EXPECT_TRUE(got.bytes == t.big.data || got.bytes == with_second)
        << "the weak sector is neither stored copy";
}

INSTANTIATE_TEST_SUITE_P(Kinds, OneDamagedSector, every_kind_mode_and_layout(), case_name);

// ---------------------------------------------------------------------------------------
// The one read of a sector: each sector goes to LibDsk once, a data error as often as it takes
// to tell a weak sector, and every later read of it is the first one's record.

TEST(SectorRead, EachSectorIsReadOnceAndAWeakOneIsNamed) {
    struct read_case {
        damage_kind kind;
        src_read_mode mode;
        int preads; // of the damaged sector, at its first read
        bool weak;  // as src_read_sector tells it
    };
    const std::vector<read_case> cases{
        {weak, src_read_mode::salvage, 1, true},            // the EDSK stores two copies
        {weak, src_read_mode::strict, 1, false},            // no need to tell: the read fails
        {crc_error, src_read_mode::keep_bad, 1, false},     // one copy stored
        {imd_data_error, src_read_mode::salvage, 4, false}, // four reads, the same bytes
        {imd_unreadable, src_read_mode::salvage, 1, false},
    };
    const two_files t = make_two_files(false);
    const sf::place where = sector_of(t.d, t.big, 0);
    const quarneld::phys_sector at{static_cast<dsk_pcyl_t>(where.cylinder), 0,
                                   static_cast<dsk_psect_t>(where.sector)};
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.kind.name);
        temp_dir dir;
        src_disc src;
        ASSERT_EQ(open_source(write_damaged(t.d, dir, {{where, c.kind}}), false, c.mode, src),
                  DSK_ERR_OK);
        dskfault::reset();
        const quarneld::src_sector* first = nullptr;
        ASSERT_EQ(quarneld::src_read_sector(src, at, first), DSK_ERR_OK);
        EXPECT_EQ(first->code, c.kind.code);
        EXPECT_EQ(first->weak, c.weak);
        EXPECT_EQ(dskfault::count(call::pread), c.preads);
        // Again: the same record, no read.
        const quarneld::src_sector* again = nullptr;
        ASSERT_EQ(quarneld::src_read_sector(src, at, again), DSK_ERR_OK);
        EXPECT_EQ(again, first);
        EXPECT_EQ(dskfault::count(call::pread), c.preads);
        // Forgotten, it is read again.
        quarneld::src_forget_reads(src);
        ASSERT_EQ(quarneld::src_read_sector(src, at, again), DSK_ERR_OK);
        EXPECT_EQ(dskfault::count(call::pread), 2 * c.preads);
        // A place outside the disc is refused unread.
        EXPECT_EQ(quarneld::src_read_sector(src, {40, 0, 0}, again), DSK_ERR_BADPARM);
        EXPECT_EQ(quarneld::src_read_sector(src, {0, 0, 16}, again), DSK_ERR_BADPARM);
        EXPECT_EQ(quarneld::src_read_sector(src, {0, 1, 0}, again), DSK_ERR_BADPARM);
        EXPECT_EQ(dskfault::count(call::pread), 2 * c.preads);
    }
}

// ---------------------------------------------------------------------------------------
// Several damaged sectors, where the file ends, and the header query.

TEST(Salvage, DamageIsListedInFileOrderAsEachExtentIsRead) {
    const two_files t = make_two_files(false);
    // A whole block of the third extent, the first sector of the file, and one in the second
    // extent whose ID is missing, named in no particular order.
    const uint32_t third = 2 * extent + 5 * sf::block_size;
    std::vector<hit> hits;
    for (int k = 3; k >= 0; --k) {
        hits.push_back({sector_of(t.d, t.big, third + static_cast<uint32_t>(k) * 256), crc_error});
    }
    hits.push_back({sector_of(t.d, t.big, 0), crc_error});
    hits.push_back({sector_of(t.d, t.big, extent + 256), missing_id});
    temp_dir dir;
    const std::string path = write_damaged(t.d, dir, hits);

    src_disc src;
    ASSERT_EQ(open_source(path, false, src_read_mode::keep_bad, src), DSK_ERR_OK);
    auto f = std::make_unique<src_file>();
    ASSERT_EQ(quarneld::src_open(src, *f, src_dir_entry(src.src_dir, t.big.first)), DSK_ERR_OK);
    // After the open only the first extent has been read.
    ASSERT_EQ(quarneld::src_damage(*f).size(), 1u);
    EXPECT_TRUE(quarneld::src_damage_within(*f, 1));
    EXPECT_FALSE(quarneld::src_damage_within(*f, 0));

    const streamed got = read_file(src, *f, t.big.first);
    std::vector<src_damaged_sector> want{
        damaged_at(0, 256, true, DSK_ERR_DATAERR, sector_of(t.d, t.big, 0)),
        damaged_at(extent + 256, 256, false, DSK_ERR_NOADDR, sector_of(t.d, t.big, extent + 256))};
    for (uint32_t k = 0; k < 4; ++k) {
        want.push_back(damaged_at(third + k * 256, 256, true, DSK_ERR_DATAERR,
                                  sector_of(t.d, t.big, third + k * 256)));
    }
    EXPECT_EQ(got.err, DSK_ERR_OK);
    expect_damage(got.damage, want);
    EXPECT_EQ(got.bytes, patched(t.big.data, extent + 256, bad_sector_fill(256)));

    // The same in salvage mode: every damaged sector filled.
    src_disc plain;
    ASSERT_EQ(open_source(path, false, src_read_mode::salvage, plain), DSK_ERR_OK);
    const streamed salvaged = read_file(plain, *f, t.big.first);
    std::vector<uint8_t> expect = t.big.data;
    for (src_damaged_sector& w : want) {
        w.kept = false;
        expect = patched(expect, w.offset, bad_sector_fill(256));
    }
    expect_damage(salvaged.damage, want);
    EXPECT_EQ(salvaged.bytes, expect);
}

TEST(Salvage, HeaderQueryCoversExactlyTheBytesAsked) {
    const two_files t = make_two_files(true);
    temp_dir dir;
    // The small file's second sector (bytes 256 to 511) only.
    const std::string path = write_damaged(t.d, dir, {{sector_of(t.d, t.small, 256), weak}});
    src_disc src;
    ASSERT_EQ(open_source(path, true, src_read_mode::salvage, src), DSK_ERR_OK);
    auto f = std::make_unique<src_file>();
    ASSERT_EQ(quarneld::src_open(src, *f, src_dir_entry(src.src_dir, t.small.first)), DSK_ERR_OK);
    EXPECT_FALSE(quarneld::src_damage_within(*f, 7));
    EXPECT_FALSE(quarneld::src_damage_within(*f, 256));
    EXPECT_TRUE(quarneld::src_damage_within(*f, 257));
    EXPECT_TRUE(quarneld::src_damage_within(*f, 900));

    // An undamaged file after it starts with an empty list, and no failure.
    EXPECT_EQ(f->first_failure, DSK_ERR_DATAERR);
    ASSERT_EQ(quarneld::src_open(src, *f, src_dir_entry(src.src_dir, t.big.first)), DSK_ERR_OK);
    EXPECT_TRUE(quarneld::src_damage(*f).empty());
    EXPECT_EQ(f->first_failure, DSK_ERR_OK);
    EXPECT_FALSE(quarneld::src_damage_within(*f, 40000));
}

TEST(Salvage, FileEndingInsideADamagedSectorCutsThePattern) {
    const two_files t = make_two_files(false, 900);
    const sf::place last = sector_of(t.d, t.small, 768); // holds bytes 768 to 899
    for (const damage_kind& kind : {no_address_mark, imd_unreadable}) {
        SCOPED_TRACE(kind.name);
        temp_dir dir;
        const std::string path = write_damaged(t.d, dir, {{last, kind}});
        src_disc src;
        ASSERT_EQ(open_source(path, false, src_read_mode::keep_bad, src), DSK_ERR_OK);
        auto f = std::make_unique<src_file>();
        const streamed got = read_file(src, *f, t.small.first);
        EXPECT_EQ(got.err, DSK_ERR_OK);
        expect_damage(got.damage, {damaged_at(768, 132, false, kind.code, last)});
        EXPECT_EQ(got.bytes, patched(t.small.data, 768, bad_sector_fill(132)));
    }
}

TEST(Salvage, SectorsPastTheEndOfTheFileAreNoDamageOfIt) {
    // A 300-byte file: the last two sectors of its block hold none of its bytes.
    const two_files t = make_two_files(true, 300);
    const sf::entry_bytes e = sf::get_entry(t.d, t.small.first);
    const int block = e[sf::ent_al];
    temp_dir dir;
    const std::string path = write_damaged(t.d, dir,
                                           {{sf::block_place(t.d.lay, block, 2), imd_data_error},
                                            {sf::block_place(t.d.lay, block, 3), imd_unreadable}});

    src_disc src;
    ASSERT_EQ(open_source(path, true, src_read_mode::salvage, src), DSK_ERR_OK);
    auto f = std::make_unique<src_file>();
    const streamed got = read_file(src, *f, t.small.first);
    EXPECT_EQ(got.err, DSK_ERR_OK);
    EXPECT_TRUE(got.damage.empty());
    EXPECT_EQ(got.bytes, t.small.data);
    // Where a strict read would have failed: the first of the two, in reading order.
    EXPECT_EQ(f->first_failure, DSK_ERR_DATAERR);

    // Strict mode reads the whole block and fails as it always has.
    src_disc strict;
    ASSERT_EQ(open_source(path, true, src_read_mode::strict, strict), DSK_ERR_OK);
    EXPECT_EQ(read_file(strict, *f, t.small.first).open_err, DSK_ERR_DATAERR);
}

// src_getc hands out the same bytes as the runs, the weak sector's one read included.
TEST(Salvage, ByteByByteGivesTheSameBytes) {
    const two_files t = make_two_files(false);
    temp_dir dir;
    const std::string path = write_damaged(
        t.d, dir,
        {{sector_of(t.d, t.big, 3), weak}, {sector_of(t.d, t.big, extent + 1000), crc_error}});
    src_disc src;
    ASSERT_EQ(open_source(path, false, src_read_mode::keep_bad, src), DSK_ERR_OK);
    auto f = std::make_unique<src_file>();
    dskfault::reset();
    const streamed runs = read_file(src, *f, t.big.first);
    ASSERT_EQ(runs.bytes.size(), t.big.data.size());

    // A second open reads the weak sector again: the copy may differ, but nothing else may.
    auto g = std::make_unique<src_file>();
    ASSERT_EQ(quarneld::src_open(src, *g, src_dir_entry(src.src_dir, t.big.first)), DSK_ERR_OK);
    std::vector<uint8_t> bytes;
    for (std::size_t n = 0; n <= t.big.data.size(); ++n) {
        int c = 0;
        ASSERT_EQ(quarneld::src_getc(src, *g, c), DSK_ERR_OK);
        if (c < 0) {
            break;
        }
        bytes.push_back(static_cast<uint8_t>(c));
    }
    ASSERT_EQ(bytes.size(), t.big.data.size());
    EXPECT_TRUE(std::equal(bytes.begin() + 256, bytes.end(), runs.bytes.begin() + 256));
    EXPECT_TRUE(std::equal(bytes.begin() + 256, bytes.end(), t.big.data.begin() + 256));
    const auto dmg = quarneld::src_damage(*g);
    ASSERT_EQ(dmg.size(), 2u);
    EXPECT_EQ(dmg[0].offset, 0u);
    EXPECT_EQ(dmg[1].offset, extent + 3 * 256);
}

// ---------------------------------------------------------------------------------------
// Every data sector bad.

TEST(Salvage, EveryDataSectorBadGivesFilesOfPatterns) {
    for (const damage_kind& kind : {crc_error, imd_unreadable}) {
        for (const bool cpm : {false, true}) {
            SCOPED_TRACE(kind.name + " " + layout_name(cpm));
            sf::disc d = sf::make_disc(layout_of(cpm));
            std::vector<placed_file> files;
            int n = 0;
            for (const uint32_t len : {1u, 255u, 256u, 257u, 1023u, 5000u, 16384u, 40000u}) {
                placed_file f;
                f.data = sf::pattern(len, 300 + len);
                f.first = sf::add_file(d, 0, "F" + std::to_string(n++), "BIN", f.data);
                ASSERT_GE(f.first, 0);
                files.push_back(f);
            }
            // A file with an empty slot in the middle: 1024 zeros there, no damage.
            const int gap_entry = 60;
            ASSERT_EQ(
                sf::set_entry(d, gap_entry,
                              sf::make_entry(0, sf::name11("GAP", "BIN"), 0, 0, 24, {100, 0, 101})),
                0);
            std::vector<hit> hits;
            const sf::layout_facts lf = sf::facts(d.lay);
            for (int b = sf::dir_blocks; b < lf.block_count; ++b) {
                for (int k = 0; k < sf::sectors_per_block; ++k) {
                    hits.push_back({sf::block_place(d.lay, b, k), kind});
                }
            }
            temp_dir dir;
            const std::string path = write_damaged(d, dir, hits);

            for (const src_read_mode mode : {src_read_mode::salvage, src_read_mode::keep_bad}) {
                SCOPED_TRACE(mode_name(mode));
                src_disc src;
                ASSERT_EQ(open_source(path, cpm, mode, src), DSK_ERR_OK);
                EXPECT_EQ(src.dir_damage_count, 0);
                const bool kept = mode == src_read_mode::keep_bad && kind.code == DSK_ERR_DATAERR;
                auto f = std::make_unique<src_file>();
                for (const placed_file& pf : files) {
                    const streamed got = read_file(src, *f, pf.first);
                    ASSERT_EQ(got.open_err, DSK_ERR_OK);
                    EXPECT_EQ(got.err, DSK_ERR_OK);
                    std::vector<uint8_t> want = pf.data;
                    const uint32_t len = static_cast<uint32_t>(pf.data.size());
                    std::vector<src_damaged_sector> want_damage;
                    for (uint32_t at = 0; at < len; at += 256) {
                        if (!kept) {
                            want = patched(want, at, bad_sector_fill(256));
                        }
                        want_damage.push_back(
                            damaged_at(at, static_cast<uint16_t>(std::min<uint32_t>(256, len - at)),
                                       kept, kind.code, sector_of(d, pf, at)));
                    }
                    EXPECT_EQ(got.bytes, want) << "file of " << len << " bytes";
                    expect_damage(got.damage, want_damage);
                }
                const streamed gap = read_file(src, *f, gap_entry);
                ASSERT_EQ(gap.bytes.size(), 24u * 128);
                EXPECT_TRUE(std::all_of(gap.bytes.begin() + 1024, gap.bytes.begin() + 2048,
                                        [](uint8_t b) { return b == 0; }));
                ASSERT_EQ(gap.damage.size(), 8u);
                EXPECT_EQ(gap.damage[3].offset, 768u);
                EXPECT_EQ(gap.damage[4].offset, 2048u);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// Failures that are not a damaged sector, and codes LibDsk's image drivers never give.

TEST(Salvage, BlockPastTheDiscStillFailsTheFile) {
    sf::disc d = sf::make_disc(sf::layout::standard);
    ASSERT_EQ(sf::set_entry(d, 0, sf::make_entry(0, sf::name11("WILD", "BIN"), 0, 0, 16, {4, 200})),
              0);
    ASSERT_EQ(sf::set_block(d, 4, sf::pattern(1024, 4)), 0);
    temp_dir dir;
    const std::string path = write_damaged(d, dir, {});
    src_disc src;
    ASSERT_EQ(open_source(path, false, src_read_mode::salvage, src), DSK_ERR_OK);
    auto f = std::make_unique<src_file>();
    EXPECT_EQ(read_file(src, *f, 0).open_err, DSK_ERR_BADPARM);
}

TEST(Salvage, AnyFailingReadIsDamageAndOnlyDataErrorsAreKept) {
    const two_files t = make_two_files(false);
    temp_dir dir;
    const std::string path = write_damaged(t.d, dir, {});
    src_disc src;
    ASSERT_EQ(open_source(path, false, src_read_mode::keep_bad, src), DSK_ERR_OK);
    auto f = std::make_unique<src_file>();

    // The real read is not made: the data error's "bytes as read" are whatever the buffer
    // held, which must not be the sector read before it.
    struct injected {
        int nth;
        dsk_err_t code;
        bool kept;
    };
    for (const injected& in :
         {injected{6, DSK_ERR_SEEKFAIL, false}, injected{70, DSK_ERR_NOTRDY, false},
          injected{7, DSK_ERR_DATAERR, true}}) {
        SCOPED_TRACE("code " + std::to_string(in.code));
        dskfault::reset();
        quarneld::src_forget_reads(src);
        dskfault::fail_nth(call::pread, in.nth, in.code);
        const streamed got = read_file(src, *f, t.big.first);
        EXPECT_EQ(got.err, DSK_ERR_OK);
        const uint32_t at = static_cast<uint32_t>(in.nth - 1) * 256;
        expect_damage(got.damage,
                      {damaged_at(at, 256, in.kept, in.code, sector_of(t.d, t.big, at))});
        EXPECT_EQ(got.bytes, patched(t.big.data, at, bad_sector_fill(256)));
    }
}

// ---------------------------------------------------------------------------------------
// The directory.

// Thirty one-extent files in entries 0 to 29, and a three-extent file whose second extent's
// entry lies in directory sector 2 (entries 16 to 23) with its others outside it.
struct dir_disc {
    sf::disc d;
    std::vector<placed_file> files;
    placed_file big;
    int big_ex1_slot = 0;
};

dir_disc make_dir_disc(bool cpm) {
    dir_disc t{sf::make_disc(layout_of(cpm)), {}, {}, 0};
    for (int i = 0; i < 30; ++i) {
        placed_file f;
        f.data = sf::pattern(100 + static_cast<std::size_t>(i), 500 + static_cast<uint32_t>(i));
        f.first = sf::add_file(t.d, 0, "F" + std::to_string(i), "TXT", f.data);
        EXPECT_EQ(f.first, i);
        t.files.push_back(f);
    }
    // Its entries: EX 0 in slot 30, EX 1 moved to slot 20 (F20 moves to slot 31), EX 2 in 32.
    t.big.data = sf::pattern(40000, 600);
    t.big.first = sf::add_file(t.d, 1, "BIG", "DAT", t.big.data);
    EXPECT_EQ(t.big.first, 30);
    const sf::entry_bytes f20 = sf::get_entry(t.d, 20);
    const sf::entry_bytes ex1 = sf::get_entry(t.d, 31);
    EXPECT_EQ(sf::set_entry(t.d, 20, ex1), 0);
    EXPECT_EQ(sf::set_entry(t.d, 31, f20), 0);
    t.files[20].first = 31;
    t.big_ex1_slot = 20;
    return t;
}

class DamagedDirectory
    : public ::testing::TestWithParam<std::tuple<damage_kind, src_read_mode, bool>> {};

TEST_P(DamagedDirectory, SectorIsTakenAsUnusedOrKept) {
    const auto& [kind, mode, cpm] = GetParam();
    const dir_disc t = make_dir_disc(cpm);
    const int index = 2; // entries 16 to 23
    const sf::place where = sf::dir_place(t.d.lay, index);
    temp_dir dir;
    const std::string path = write_damaged(t.d, dir, {{where, kind}});

    src_disc src;
    dskfault::reset();
    const int opened = open_source(path, cpm, mode, src);
    // The directory track is read once, sector by sector.
    std::vector<psect> dir_reads;
    for (int i = 0; i < 16; ++i) {
        dir_reads.push_back(psect_of(sf::dir_place(t.d.lay, i)));
    }
    if (mode == src_read_mode::strict) {
        EXPECT_EQ(opened, kind.code) << "the disc is refused as it always was";
        return;
    }
    ASSERT_EQ(opened, DSK_ERR_OK);
    EXPECT_EQ(preads(), with_rereads(dir_reads, psect_of(where), reads_of(kind, mode)));

    // A weak sector's entries are taken as unused even with keep_bad: they are not stable.
    const bool kept = mode == src_read_mode::keep_bad && kind.code == DSK_ERR_DATAERR && !kind.weak;
    ASSERT_EQ(src.dir_damage_count, 1);
    const quarneld::src_dir_damage& dd = src.dir_damage[0];
    EXPECT_EQ(dd.weak, kind.weak);
    EXPECT_EQ(dd.first_entry, 16);
    EXPECT_EQ(dd.last_entry, 23);
    EXPECT_EQ(dd.kept, kept);
    EXPECT_EQ(dd.code, kind.code);
    EXPECT_EQ(psect_of(dd.where), psect_of(where));

    // The other sectors' entries as stored; the damaged one's as stored (a weak sector: one
    // of its copies) or all unused.
    const std::size_t lo = index * 256;
    EXPECT_TRUE(std::equal(src.src_dir.begin(), src.src_dir.begin() + lo, t.d.dir.begin()));
    EXPECT_TRUE(
        std::equal(src.src_dir.begin() + lo + 256, src.src_dir.end(), t.d.dir.begin() + lo + 256));
    const std::span<const uint8_t> got(src.src_dir.data() + lo, 256);
    const std::span<const uint8_t> stored(t.d.dir.data() + lo, 256);
    if (!kept) {
        EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](uint8_t b) { return b == 0xE5; }));
    } else if (kind.weak) {
        EXPECT_TRUE(same_bytes(got, stored) || same_bytes(got, damaged::weak_copy(stored)));
    } else {
        EXPECT_TRUE(same_bytes(got, stored));
    }

    // Files whose entries were read are whole. A file that lost its second extent's entry
    // keeps its length: the lost extent is the fill, recorded as one damaged run, and the
    // third extent lands at its own offset.
    auto f = std::make_unique<src_file>();
    for (const placed_file& pf : t.files) {
        if (pf.first >= 16 && pf.first <= 23 && !kept) {
            EXPECT_EQ(src_dir_entry(src.src_dir, pf.first)[sf::ent_user], 0xE5);
            continue;
        }
        if (kind.weak && pf.first >= 16 && pf.first <= 23) {
            continue; // the entry may be the inverted copy
        }
        const streamed got_file = read_file(src, *f, pf.first);
        EXPECT_EQ(got_file.bytes, pf.data) << "entry " << pf.first;
    }
    const streamed big = read_file(src, *f, t.big.first);
    ASSERT_EQ(big.err, DSK_ERR_OK);
    if (!kept) {
        EXPECT_EQ(f->file_length, 40000u);
        std::vector<uint8_t> want = t.big.data;
        const std::vector<uint8_t> fill = damaged::bad_sector_fill(extent);
        std::copy(fill.begin(), fill.end(), want.begin() + extent);
        EXPECT_EQ(big.bytes, want);
        ASSERT_EQ(big.damage.size(), 1u);
        EXPECT_TRUE(big.damage[0].entry_lost);
        EXPECT_EQ(big.damage[0].offset, extent);
        EXPECT_EQ(big.damage[0].length, extent);
        EXPECT_FALSE(f->may_go_on);
    } else if (!kind.weak) {
        EXPECT_EQ(big.bytes, t.big.data);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, DamagedDirectory, every_kind_mode_and_layout(), case_name);

TEST(DamagedDirectory, EveryDirectorySectorBadLeavesAnEmptyDirectory) {
    const dir_disc t = make_dir_disc(false);
    std::vector<hit> hits;
    for (int i = 0; i < 16; ++i) {
        hits.push_back({sf::dir_place(t.d.lay, i), i % 2 == 0 ? crc_error : missing_id});
    }
    temp_dir dir;
    const std::string path = write_damaged(t.d, dir, hits);
    src_disc src;
    ASSERT_EQ(open_source(path, false, src_read_mode::keep_bad, src), DSK_ERR_OK);
    ASSERT_EQ(src.dir_damage_count, 16);
    for (int i = 0; i < 16; ++i) {
        const quarneld::src_dir_damage& dd = src.dir_damage[static_cast<std::size_t>(i)];
        EXPECT_EQ(dd.first_entry, 8 * i);
        EXPECT_EQ(dd.last_entry, 8 * i + 7);
        EXPECT_EQ(dd.kept, i % 2 == 0);
        EXPECT_EQ(dd.code, i % 2 == 0 ? DSK_ERR_DATAERR : DSK_ERR_NOADDR);
        EXPECT_EQ(psect_of(dd.where), psect_of(sf::dir_place(t.d.lay, i)));
        const std::span<const uint8_t> got(src.src_dir.data() + i * 256, 256);
        if (i % 2 == 0) {
            EXPECT_TRUE(same_bytes(got, std::span<const uint8_t>(t.d.dir.data() + i * 256, 256)));
        } else {
            EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](uint8_t b) { return b == 0xE5; }));
        }
    }

    // Salvaging without keeping: nothing is left of the directory; a reload starts afresh.
    src_disc plain;
    ASSERT_EQ(open_source(path, false, src_read_mode::salvage, plain), DSK_ERR_OK);
    EXPECT_EQ(plain.dir_damage_count, 16);
    EXPECT_TRUE(std::all_of(plain.src_dir.begin(), plain.src_dir.end(),
                            [](uint8_t b) { return b == 0xE5; }));
    ASSERT_EQ(quarneld::src_read_dir(plain), DSK_ERR_OK);
    EXPECT_EQ(plain.dir_damage_count, 16);
}

} // namespace
