// SPDX-License-Identifier: GPL-3.0-or-later
// The source file stream: the length a file's directory entries record, the bytes the
// stream hands out extent by extent, where it ends, how a failing block read is passed up,
// and that any directory bytes at all are read without a crash, a hang or an overrun.

#include "source/source.h"

#include "dskfault.h"
#include "source_test_util.h"
#include "srcfixture.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace srctest;
using dskfault::call;
using quarneld::src_disc;
using quarneld::src_file;
using testutil::temp_dir;

constexpr uint32_t extent = 16384;

// ---------------------------------------------------------------------------------------
// Building the directory of a case.

const sf::name_bytes file_name = sf::name11("FILE", "DAT");

// The name with bit 7 set in one of its bytes (0 to 7 name, 8 to 10 type).
sf::name_bytes with_bit7(std::size_t byte) {
    sf::name_bytes n = file_name;
    n[byte] |= 0x80;
    return n;
}

// Blocks first, first + 1, ... in slots 0 to n - 1, the other slots empty.
sf::block_list run_of(int first, int n) {
    sf::block_list al{};
    for (int i = 0; i < n; ++i) {
        al[static_cast<std::size_t>(i)] = static_cast<uint8_t>(first + i);
    }
    return al;
}

sf::entry_bytes ent(uint8_t ex, uint8_t s1, uint8_t rc, const sf::block_list& al,
                    const sf::name_bytes& name = file_name, uint8_t user = 0) {
    return sf::make_entry(user, name, ex, s1, rc, al);
}

// Contents of every file block: distinct, never all zero.
std::vector<uint8_t> block_data(int b) {
    return sf::pattern(sf::block_size, 0xB000 + b);
}

struct placed {
    int slot;
    sf::entry_bytes e;
};

// A disc whose directory holds these entries, each named block filled with its block_data.
sf::disc disc_with(const std::vector<placed>& entries, bool cpm) {
    sf::disc d = sf::make_disc(layout_of(cpm));
    for (const placed& p : entries) {
        EXPECT_EQ(sf::set_entry(d, p.slot, p.e), 0);
        for (std::size_t s = 0; s < sf::al_slots; ++s) {
            if (const uint8_t b = p.e[sf::ent_al + s]; b != 0) {
                EXPECT_EQ(sf::set_block(d, b, block_data(b)), 0) << "block " << int(b);
            }
        }
    }
    return d;
}

// The 16384 bytes the fixture holds for the extent of the entry in `slot`: each block as
// the fixture placed it, an empty slot as 1024 zeros.
std::vector<uint8_t> extent_bytes_of(const sf::disc& d, int slot) {
    const sf::entry_bytes e = sf::get_entry(d, slot);
    std::vector<uint8_t> out;
    for (std::size_t s = 0; s < sf::al_slots; ++s) {
        const uint8_t b = e[sf::ent_al + s];
        if (b == 0) {
            out.insert(out.end(), sf::block_size, 0);
        } else {
            const sf::block_bytes& bytes = d.blocks.at(b);
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
    }
    return out;
}

// Index of the first byte where a and b differ, or -1 when they are equal.
long first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    if (ia == a.end() && ib == b.end()) {
        return -1;
    }
    return static_cast<long>(ia - a.begin());
}

struct drained {
    int err = 0;                // the first non-zero result of src_getc
    bool ended = false;         // src_getc stored -1
    std::vector<uint8_t> bytes; // what was handed out before that
    bool out_of_range = false;  // a byte outside 0 to 255 was stored
};

// Calls src_getc until it ends or fails, but never more than `limit` + 1 times.
drained drain(const src_disc& src, src_file& f, std::size_t limit) {
    drained out;
    for (std::size_t calls = 0; calls <= limit; ++calls) {
        int c = 0;
        out.err = quarneld::src_getc(src, f, c);
        if (out.err != DSK_ERR_OK) {
            return out;
        }
        if (c == -1) {
            out.ended = true;
            return out;
        }
        if (c < 0 || c > 255) {
            out.out_of_range = true;
        }
        out.bytes.push_back(static_cast<uint8_t>(c));
    }
    return out;
}

const uint8_t* dir_entry(const src_disc& src, int slot) {
    return src.src_dir.data() + slot * sf::entry_size;
}

// Writes d as a dsk image, opens it and loads its directory.
void load(const sf::disc& d, const temp_dir& dir, src_disc& src) {
    ASSERT_EQ(open_image(d, dir.file("src.dsk"), "dsk", src), DSK_ERR_OK);
    ASSERT_EQ(quarneld::src_read_dir(src), DSK_ERR_OK);
}

// ---------------------------------------------------------------------------------------
// The table of stream cases.

struct stream_case {
    std::string name;
    std::vector<placed> entries;
    int open_slot;          // the entry handed to src_open
    std::vector<int> chain; // slots whose extents supply the data, in order
    uint32_t length;        // file_length: what the directory records
    uint32_t delivered;     // bytes the stream hands out
};

std::ostream& operator<<(std::ostream& os, const stream_case& c) {
    return os << c.name;
}

const std::vector<stream_case>& stream_cases() {
    static const std::vector<stream_case> cases{
        // S1 of the first entry: bytes used in the last record, bit 7 ignored, 0 = full.
        {"rc3_s1_05", {{0, ent(0, 0x05, 3, run_of(4, 1))}}, 0, {0}, 261, 261},
        {"rc3_s1_85", {{0, ent(0, 0x85, 3, run_of(4, 1))}}, 0, {0}, 261, 261},
        {"rc3_s1_80", {{0, ent(0, 0x80, 3, run_of(4, 1))}}, 0, {0}, 384, 384},
        {"rc3_s1_00", {{0, ent(0, 0x00, 3, run_of(4, 1))}}, 0, {0}, 384, 384},
        // Only the first entry's S1 counts.
        {"later_s1_ignored",
         {{0, ent(0, 0, 128, run_of(4, 16))}, {1, ent(1, 0x05, 10, run_of(20, 16))}},
         0,
         {0, 1},
         138 * 128,
         138 * 128},
        // Empty AL slots read as zeros in their own place.
        {"empty_slots_in_place",
         {{0, ent(0, 0, 128, {4, 0, 5, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7})}},
         0,
         {0},
         extent,
         extent},
        {"empty_first_slot", {{0, ent(0, 0, 32, {0, 9, 0, 10})}}, 0, {0}, 4096, 4096},
        {"empty_slots_in_later_extent",
         {{0, ent(0, 0, 128, run_of(4, 16))},
          {1, ent(1, 0, 128, {0, 20, 0, 0, 21, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})}},
         0,
         {0, 1},
         2 * extent,
         2 * extent},
        // RC below 128 in the middle of a file still gives a whole extent of data.
        {"short_middle_extent",
         {{0, ent(0, 0, 128, run_of(4, 16))},
          {1, ent(1, 0, 5, run_of(20, 16))},
          {2, ent(2, 0, 128, run_of(36, 16))}},
         0,
         {0, 1, 2},
         261 * 128,
         261 * 128},
        // EX 2 is missing: the stream ends after extent 1 although the length says more.
        {"ex_gap",
         {{0, ent(0, 0, 128, run_of(4, 16))},
          {1, ent(1, 0, 128, run_of(20, 16))},
          {2, ent(3, 0, 128, run_of(36, 16))}},
         0,
         {0, 1},
         3 * extent,
         2 * extent},
        // Two entries with the same EX: both count, the earlier one in the directory gives the
        // data.
        {"same_ex_twice",
         {{0, ent(1, 0, 10, run_of(20, 16))},
          {1, ent(0, 0, 128, run_of(4, 16))},
          {2, ent(1, 0, 20, run_of(36, 16))}},
         1,
         {1, 0},
         158 * 128,
         158 * 128},
        {"same_ex0_twice",
         {{0, ent(0, 0, 10, run_of(4, 16))}, {1, ent(0, 0, 20, run_of(20, 16))}},
         0,
         {0},
         30 * 128,
         30 * 128},
        // Extents are found by number wherever they are in the directory.
        {"extents_out_of_directory_order",
         {{5, ent(2, 0, 1, run_of(36, 2))},
          {0, ent(1, 0, 128, run_of(20, 16))},
          {3, ent(0, 0, 128, run_of(4, 16))}},
         3,
         {3, 0, 5},
         257 * 128,
         257 * 128},
        // 157 records, 32 bytes used in the last: the stream stops inside extent 1.
        {"length_ends_inside_later_extent",
         {{0, ent(0, 0x20, 128, run_of(4, 16))}, {1, ent(1, 0, 29, run_of(20, 16))}},
         0,
         {0, 1},
         20000,
         20000},
        // RC above 128 records more than the extent holds; the chain ends first.
        {"rc_above_128_single_extent",
         {{0, ent(0, 0, 255, run_of(4, 16))}},
         0,
         {0},
         255 * 128,
         extent},
        // A length of exactly one extent does not look for extent 1.
        {"length_one_whole_extent",
         {{0, ent(0, 0, 128, run_of(4, 16))}, {1, ent(1, 0, 0, run_of(20, 16))}},
         0,
         {0},
         extent,
         extent},
        // Bit 7 of a name or type byte, and the user number, make a different file.
        {"bit7_in_name_is_another_file",
         {{0, ent(0, 0, 128, run_of(4, 16))}, {1, ent(1, 0, 128, run_of(20, 16), with_bit7(0))}},
         0,
         {0},
         extent,
         extent},
        {"bit7_in_type_is_another_file",
         {{0, ent(0, 0, 128, run_of(4, 16))}, {1, ent(1, 0, 128, run_of(20, 16), with_bit7(9))}},
         0,
         {0},
         extent,
         extent},
        {"other_user_is_another_file",
         {{0, ent(0, 0, 128, run_of(4, 16))}, {1, ent(1, 0, 128, run_of(20, 16), file_name, 1)}},
         0,
         {0},
         extent,
         extent},
        {"bit7_set_file_reads_its_own_extents",
         {{0, ent(0, 0, 128, run_of(4, 16), with_bit7(9))},
          {1, ent(1, 0, 128, run_of(20, 16))},
          {2, ent(1, 0, 64, run_of(36, 16), with_bit7(9))}},
         0,
         {0, 2},
         192 * 128,
         192 * 128},
        // Extent 255 has no successor: the next number does not wrap round to 0.
        {"ex_255_has_no_successor",
         {{0, ent(255, 0, 128, run_of(4, 16))}, {1, ent(0, 0, 128, run_of(20, 16))}},
         0,
         {0},
         2 * extent,
         extent},
        // No records at all: length 0 whatever S1 says.
        {"all_rc0_s1_00", {{0, ent(0, 0, 0, run_of(4, 1))}}, 0, {}, 0, 0},
        {"all_rc0_s1_05", {{0, ent(0, 0x05, 0, run_of(4, 1))}}, 0, {}, 0, 0},
        {"all_rc0_s1_7f_two_extents",
         {{0, ent(0, 0x7F, 0, run_of(4, 16))}, {1, ent(1, 0, 0, run_of(20, 16))}},
         0,
         {},
         0,
         0},
        // One record and S1 1: a single byte.
        {"rc1_s1_01", {{0, ent(0, 0x01, 1, run_of(4, 1))}}, 0, {0}, 1, 1},
    };
    return cases;
}

class StreamTable : public ::testing::TestWithParam<std::tuple<stream_case, bool>> {};

TEST_P(StreamTable, DeliversTheRecordedBytesAndEndsWhereExpected) {
    const auto& [c, cpm] = GetParam();
    const sf::disc d = disc_with(c.entries, cpm);
    temp_dir dir;
    src_disc src;
    load(d, dir, src);

    std::vector<uint8_t> want;
    for (int slot : c.chain) {
        const std::vector<uint8_t> x = extent_bytes_of(d, slot);
        want.insert(want.end(), x.begin(), x.end());
    }
    ASSERT_GE(want.size(), c.delivered) << "the case's chain is too short";
    want.resize(c.delivered);

    // A record used before: nothing of its last extent may show through.
    auto f = std::make_unique<src_file>();
    f->extent_buf.fill(0xA5);
    ASSERT_EQ(quarneld::src_open(src, *f, dir_entry(src, c.open_slot)), DSK_ERR_OK);
    EXPECT_EQ(f->file_length, c.length);
    EXPECT_EQ(f->deliver_length, c.delivered);

    const drained got = drain(src, *f, c.length + 1);
    EXPECT_EQ(got.err, DSK_ERR_OK);
    EXPECT_TRUE(got.ended);
    EXPECT_FALSE(got.out_of_range);
    EXPECT_EQ(got.bytes.size(), c.delivered);
    EXPECT_EQ(got.bytes.size(), f->deliver_length);
    EXPECT_EQ(first_difference(got.bytes, want), -1);

    // Once ended, the stream stays ended.
    for (int again = 0; again < 2; ++again) {
        int ch = 0;
        EXPECT_EQ(quarneld::src_getc(src, *f, ch), DSK_ERR_OK);
        EXPECT_EQ(ch, -1);
    }
    EXPECT_EQ(quarneld::src_close(*f), DSK_ERR_OK);

    // The same file read in runs gives the same bytes; no run crosses an extent's end.
    auto g = std::make_unique<src_file>();
    g->extent_buf.fill(0xA5);
    ASSERT_EQ(quarneld::src_open(src, *g, dir_entry(src, c.open_slot)), DSK_ERR_OK);
    std::vector<uint8_t> runs;
    for (std::size_t calls = 0; calls <= c.length / 16384 + 2; ++calls) {
        std::span<const uint8_t> run;
        ASSERT_EQ(quarneld::src_next_run(src, *g, run), DSK_ERR_OK);
        if (run.empty()) {
            break;
        }
        EXPECT_LE(run.size(), 16384u - runs.size() % 16384);
        runs.insert(runs.end(), run.begin(), run.end());
    }
    EXPECT_EQ(runs.size(), c.delivered);
    EXPECT_EQ(first_difference(runs, want), -1);
    int ch = 0;
    EXPECT_EQ(quarneld::src_getc(src, *g, ch), DSK_ERR_OK);
    EXPECT_EQ(ch, -1);
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamTable,
                         ::testing::Combine(::testing::ValuesIn(stream_cases()), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<stream_case, bool>>& pi) {
                             return std::get<0>(pi.param).name + "_" +
                                    layout_name(std::get<1>(pi.param));
                         });

// ---------------------------------------------------------------------------------------
// When extents are read, and failing reads.

// Reads `n` bytes and expects every one to arrive.
void take(const src_disc& src, src_file& f, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        int c = -1;
        ASSERT_EQ(quarneld::src_getc(src, f, c), DSK_ERR_OK) << "byte " << i;
        ASSERT_NE(c, -1) << "byte " << i;
    }
}

TEST(StreamReads, EachExtentIsReadWhenItsFirstByteIsAskedFor) {
    const sf::name_bytes other = sf::name11("OTHER", "DAT");
    const sf::disc d = disc_with({{0, ent(0, 0, 128, run_of(4, 4))},
                                  {1, ent(1, 0, 128, run_of(8, 3))},
                                  {2, ent(0, 0, 128, run_of(11, 2), other)},
                                  {3, ent(1, 0, 0, run_of(13, 2), other)}},
                                 false);
    temp_dir dir;
    src_disc src;
    load(d, dir, src);

    auto f = std::make_unique<src_file>();
    dskfault::reset();
    ASSERT_EQ(quarneld::src_open(src, *f, dir_entry(src, 0)), DSK_ERR_OK);
    EXPECT_EQ(dskfault::count(call::pread), 4 * 4);
    take(src, *f, extent);
    EXPECT_EQ(dskfault::count(call::pread), 4 * 4);
    take(src, *f, 1);
    EXPECT_EQ(dskfault::count(call::pread), 4 * 4 + 3 * 4);
    take(src, *f, extent - 1);
    const drained rest = drain(src, *f, 1);
    EXPECT_TRUE(rest.ended && rest.bytes.empty());
    EXPECT_EQ(dskfault::count(call::pread), 4 * 4 + 3 * 4);

    // A length of one whole extent never loads the entry that follows it.
    dskfault::reset();
    ASSERT_EQ(quarneld::src_open(src, *f, dir_entry(src, 2)), DSK_ERR_OK);
    const drained all = drain(src, *f, extent + 1);
    EXPECT_TRUE(all.ended);
    EXPECT_EQ(all.bytes.size(), extent);
    EXPECT_EQ(dskfault::count(call::pread), 2 * 4);
}

struct stream_fault {
    std::string name;
    int nth;            // the dsk_pread that fails, counted from src_open
    dsk_err_t code;     // its code
    uint32_t delivered; // bytes handed out before the failure shows
};

std::ostream& operator<<(std::ostream& os, const stream_fault& f) {
    return os << f.name;
}

class StreamFailure : public ::testing::TestWithParam<stream_fault> {};

TEST_P(StreamFailure, IsPassedUpUnchangedAndStopsTheExtentRead) {
    const stream_fault& fc = GetParam();
    const sf::disc d =
        disc_with({{0, ent(0, 0, 128, run_of(4, 16))}, {1, ent(1, 0, 128, run_of(20, 16))}}, false);
    temp_dir dir;
    src_disc src;
    load(d, dir, src);

    auto f = std::make_unique<src_file>();
    dskfault::reset();
    dskfault::fail_nth(call::pread, fc.nth, fc.code);
    const int opened = quarneld::src_open(src, *f, dir_entry(src, 0));
    if (fc.delivered == 0) {
        EXPECT_EQ(opened, fc.code);
    } else {
        ASSERT_EQ(opened, DSK_ERR_OK);
        take(src, *f, fc.delivered);
        int c = 1234;
        EXPECT_EQ(quarneld::src_getc(src, *f, c), fc.code);
        EXPECT_EQ(c, 1234) << "no byte is stored when the next extent cannot be read";
    }
    EXPECT_EQ(dskfault::count(call::pread), fc.nth) << "the read goes no further";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StreamFailure,
    ::testing::Values(stream_fault{"open_first_sector", 1, DSK_ERR_DATAERR, 0},
                      stream_fault{"open_second_block", 6, DSK_ERR_NOADDR, 0},
                      stream_fault{"open_last_sector", 64, DSK_ERR_SEEKFAIL, 0},
                      stream_fault{"next_extent_first_sector", 65, DSK_ERR_DATAERR, extent},
                      stream_fault{"next_extent_sixth_block", 86, DSK_ERR_NODATA, extent}),
    [](const ::testing::TestParamInfo<stream_fault>& pi) { return pi.param.name; });

// ---------------------------------------------------------------------------------------
// Any directory bytes at all: damaged discs must not crash, hang or overrun the stream.

using dir_bytes = std::array<uint8_t, sf::dir_size>;

constexpr std::size_t key_len = 12; // user, name and type

// A directory of pseudo-random bytes, in four flavours: raw noise; noise with block numbers
// on the disc and more first extents; sixteen files sharing their entries, extent numbers 0 to
// 7; one file with extent numbers 0 to 127 scattered about.
dir_bytes random_directory(uint32_t seed, int last_block) {
    const std::vector<uint8_t> noise = sf::pattern(sf::dir_size, seed);
    const std::vector<uint8_t> pick = sf::pattern(sf::dir_size, seed ^ 0x5A5A5A5Au);
    dir_bytes dir;
    std::copy(noise.begin(), noise.end(), dir.begin());
    const int flavour = static_cast<int>(seed % 4);
    if (flavour == 0) {
        return dir;
    }
    for (int n = 0; n < sf::dir_entries; ++n) {
        uint8_t* e = dir.data() + n * sf::entry_size;
        const uint8_t* p = pick.data() + n * sf::entry_size;
        for (std::size_t s = 0; s < sf::al_slots; ++s) {
            // About a quarter of the slots empty, the rest on the disc.
            e[sf::ent_al + s] = p[sf::ent_al + s] < 64 ? 0 : p[sf::ent_al + s] % (last_block + 1);
        }
        if (flavour == 1) {
            if (p[0] < 32) {
                e[sf::ent_ex] = 0;
            }
        } else if (flavour == 2) {
            const int owner = p[0] % 16;
            std::copy_n(noise.begin() + owner * sf::entry_size, key_len, e);
            e[sf::ent_ex] = p[1] % 8;
        } else {
            std::copy_n(noise.begin(), key_len, e);
            e[sf::ent_ex] = p[1] % 128;
        }
    }
    return dir;
}

// Directories that push the extremes: every byte the same, and one file whose 128 entries
// chain through extents 0 to 127.
std::vector<dir_bytes> extreme_directories(int last_block) {
    std::vector<dir_bytes> out;
    for (uint8_t fill : {0x00, 0x80, 0xE5, 0xFF}) {
        dir_bytes d;
        d.fill(fill);
        out.push_back(d);
    }
    for (uint8_t s1 : {0x00, 0x05}) {
        for (uint8_t rc : {0, 128, 255}) {
            dir_bytes d;
            for (int n = 0; n < sf::dir_entries; ++n) {
                sf::block_list al{};
                for (std::size_t s = 0; s < sf::al_slots; ++s) {
                    al[s] = static_cast<uint8_t>(sf::dir_blocks +
                                                 (n * 16 + s) % (last_block + 1 - sf::dir_blocks));
                }
                const sf::entry_bytes e =
                    ent(static_cast<uint8_t>(127 - n), s1, rc, al, file_name, 0);
                std::copy(e.begin(), e.end(), d.begin() + n * sf::entry_size);
            }
            out.push_back(d);
        }
    }
    return out;
}

struct stream_outcome {
    int files = 0;
    uint64_t bytes = 0;
};

// Opens a stream on every entry with EX 0 and reads it to its end.
void read_every_file(const src_disc& src, stream_outcome& outcome) {
    auto f = std::make_unique<src_file>();
    // No stream can deliver more than the 128 entries' extents.
    constexpr std::size_t most = std::size_t{sf::dir_entries} * extent;
    for (int n = 0; n < sf::dir_entries; ++n) {
        const uint8_t* e = dir_entry(src, n);
        if (e[sf::ent_ex] != 0) {
            continue;
        }
        SCOPED_TRACE("entry " + std::to_string(n));
        const int opened = quarneld::src_open(src, *f, e);
        if (opened != DSK_ERR_OK) {
            // The image is sound: only block numbers past the disc can fail.
            EXPECT_EQ(opened, DSK_ERR_BADPARM);
            continue;
        }
        ASSERT_LE(f->deliver_length, f->file_length);
        ASSERT_LE(f->deliver_length, most);
        const drained got = drain(src, *f, f->deliver_length);
        ++outcome.files;
        outcome.bytes += got.bytes.size();
        EXPECT_FALSE(got.out_of_range);
        EXPECT_LE(got.bytes.size(), f->deliver_length);
        if (got.err != DSK_ERR_OK) {
            EXPECT_EQ(got.err, DSK_ERR_BADPARM);
        } else {
            ASSERT_TRUE(got.ended) << "the stream runs past deliver_length " << f->deliver_length;
            EXPECT_EQ(got.bytes.size(), f->deliver_length);
        }
        EXPECT_EQ(quarneld::src_close(*f), DSK_ERR_OK);
    }
}

class StreamRobustness : public ::testing::TestWithParam<bool> {};

TEST_P(StreamRobustness, AnyDirectoryBytesReadSafely) {
    const bool cpm = GetParam();
    const int last_block = sf::facts(layout_of(cpm)).block_count - 1;
    sf::disc d = sf::make_disc(layout_of(cpm));
    for (int b = sf::dir_blocks; b <= last_block; ++b) {
        ASSERT_EQ(sf::set_block(d, b, block_data(b)), 0);
    }
    temp_dir dir;
    src_disc src;
    load(d, dir, src);

    std::vector<dir_bytes> dirs = extreme_directories(last_block);
    for (uint32_t seed = 1; seed <= 64; ++seed) {
        dirs.push_back(random_directory(seed, last_block));
    }

    stream_outcome outcome;
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        SCOPED_TRACE("directory " + std::to_string(i));
        dskfault::reset(); // keeps the call log small
        src.src_dir = dirs[i];
        read_every_file(src, outcome);
        EXPECT_TRUE(same_bytes(src.src_dir, dirs[i])) << "the stream changed the directory";
        if (HasFatalFailure()) {
            return;
        }
    }
    // The loop really exercised the stream.
    EXPECT_GT(outcome.files, 300);
    EXPECT_GT(outcome.bytes, uint64_t{100} * extent);
}

INSTANTIATE_TEST_SUITE_P(Layouts, StreamRobustness, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& pi) {
                             return std::string(layout_name(pi.param));
                         });

} // namespace
