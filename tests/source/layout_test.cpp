// SPDX-License-Identifier: GPL-3.0-or-later
// The layout check: the plausible-entry rule at each of its limits, counting a layout's
// files, reading the other layout's directory track through its own skew from a source
// opened in either layout, and the count the check gives on real images of both layouts:
// right layout, wrong layout, empty discs, zero-filled and random directory tracks, and a
// failing read of the other track. Whether a directory track is no directory of either
// layout.

#include "source/source.h"

#include "dskfault.h"
#include "source_test_util.h"
#include "srcfixture.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace srctest;
using dskfault::call;
using quarneld::src_disc;
using quarneld::src_track_bytes;
using testutil::temp_dir;
namespace q = quarneld;

using entry = sf::entry_bytes;

// A file entry that both layouts take: user 0, "FILE.TXT", EX 0, 8 records, blocks 4 and 5.
entry good_entry() {
    return sf::make_entry(0, sf::name11("FILE", "TXT"), 0, 0, 8, {4, 5});
}

struct rule_row {
    const char* what;
    std::function<void(entry&)> change;
    bool in_default;
    bool in_cpm;
};

const std::vector<rule_row> rule_rows = {
    {"unchanged", [](entry&) {}, true, true},
    {"user 15", [](entry& e) { e[sf::ent_user] = 15; }, true, true},
    {"user 16", [](entry& e) { e[sf::ent_user] = 16; }, false, false},
    {"user 0xE5", [](entry& e) { e[sf::ent_user] = 0xE5; }, false, false},
    {"user 0xFF", [](entry& e) { e[sf::ent_user] = 0xFF; }, false, false},
    {"name byte 0x1F", [](entry& e) { e[sf::ent_name + 2] = 0x1F; }, false, false},
    {"name byte 0x20 after the first", [](entry& e) { e[sf::ent_name + 2] = 0x20; }, true, true},
    {"name byte 0x7E", [](entry& e) { e[sf::ent_name + 2] = 0x7E; }, true, true},
    {"name byte 0x7F", [](entry& e) { e[sf::ent_name + 2] = 0x7F; }, false, false},
    {"name byte 0x00", [](entry& e) { e[sf::ent_name + 7] = 0x00; }, false, false},
    {"attribute bit on a letter", [](entry& e) { e[sf::ent_name + 9] |= 0x80; }, true, true},
    {"attribute bit on 0x1F", [](entry& e) { e[sf::ent_name + 3] = 0x9F; }, false, false},
    {"byte 0xFF (0x7F with bit 7)", [](entry& e) { e[sf::ent_name + 3] = 0xFF; }, false, false},
    {"last type byte 0x19", [](entry& e) { e[sf::ent_name + 10] = 0x19; }, false, false},
    {"last type byte 0xBA", [](entry& e) { e[sf::ent_name + 10] = 0xBA; }, true, true},
    {"first name byte blank", [](entry& e) { e[sf::ent_name] = ' '; }, false, false},
    {"first name byte blank with bit 7", [](entry& e) { e[sf::ent_name] = 0xA0; }, false, false},
    {"first name byte '!'", [](entry& e) { e[sf::ent_name] = '!'; }, true, true},
    {"EX 31", [](entry& e) { e[sf::ent_ex] = 31; }, true, true},
    {"EX 32", [](entry& e) { e[sf::ent_ex] = 32; }, false, false},
    {"RC 128", [](entry& e) { e[sf::ent_rc] = 128; }, true, true},
    {"RC 129", [](entry& e) { e[sf::ent_rc] = 129; }, false, false},
    {"S1 and S2 any value", [](entry& e) { e[sf::ent_s1] = e[sf::ent_s2] = 0xFF; }, true, true},
    {"no blocks", [](entry& e) { std::fill_n(e.begin() + sf::ent_al, 16, 0); }, true, true},
    {"block 3 (directory)", [](entry& e) { e[sf::ent_al + 1] = 3; }, false, false},
    {"block 4", [](entry& e) { e[sf::ent_al + 15] = 4; }, true, true},
    {"block 143", [](entry& e) { e[sf::ent_al + 15] = 143; }, true, true},
    {"block 144", [](entry& e) { e[sf::ent_al + 15] = 144; }, false, true},
    {"block 151", [](entry& e) { e[sf::ent_al + 8] = 151; }, false, true},
    {"block 152", [](entry& e) { e[sf::ent_al + 8] = 152; }, false, false},
    {"block 255", [](entry& e) { e[sf::ent_al] = 255; }, false, false},
};

TEST(LayoutRule, PlausibleEntryAtEachLimit) {
    for (const rule_row& r : rule_rows) {
        SCOPED_TRACE(r.what);
        entry e = good_entry();
        r.change(e);
        EXPECT_EQ(q::src_plausible_entry(e.data(), q::src_layout_of(false)), r.in_default);
        EXPECT_EQ(q::src_plausible_entry(e.data(), q::src_layout_of(true)), r.in_cpm);
    }
}

TEST(LayoutRule, BlocksOfEachLayout) {
    EXPECT_EQ(q::src_layout_blocks(q::src_layout_of(false)),
              sf::facts(sf::layout::standard).block_count);
    EXPECT_EQ(q::src_layout_blocks(q::src_layout_of(true)), sf::facts(sf::layout::cpm).block_count);
    EXPECT_EQ(q::src_layout_of(false).dir_track, sf::facts(sf::layout::standard).dir_cylinder);
    EXPECT_EQ(q::src_layout_of(true).dir_track, sf::facts(sf::layout::cpm).dir_cylinder);
}

// Files are plausible entries with EX 0; later extents and implausible first entries are not.
TEST(LayoutRule, CountsFirstExtentsOfPlausibleEntries) {
    std::array<uint8_t, src_track_bytes> dir;
    dir.fill(sf::filler);
    auto put = [&](int i, const entry& e) {
        std::copy(e.begin(), e.end(), dir.begin() + sf::entry_size * i);
    };
    EXPECT_EQ(q::src_count_files(dir, q::src_layout_of(false)), 0);
    put(0, good_entry());
    entry second = good_entry();
    second[sf::ent_name] = 'G';
    put(5, second);
    entry later = good_entry();
    later[sf::ent_ex] = 1;
    put(6, later);
    entry bad = good_entry();
    bad[sf::ent_al] = 150; // a block of the CP/M layout only
    put(127, bad);
    EXPECT_EQ(q::src_count_files(dir, q::src_layout_of(false)), 2);
    EXPECT_EQ(q::src_count_files(dir, q::src_layout_of(true)), 3);
}

// ---------------------------------------------------------------------------------------
// On real images

sf::disc disc_with_files(sf::layout lay, int files) {
    sf::disc d = sf::make_disc(lay);
    EXPECT_GE(sf::set_label(d, "LAYOUTS"), 0);
    for (int i = 0; i < files; ++i) {
        EXPECT_GE(sf::add_file(d, static_cast<uint8_t>(i % 16), "F" + std::to_string(i), "DAT",
                               sf::pattern(static_cast<std::size_t>(300 + 5000 * (i % 5)),
                                           static_cast<uint32_t>(i))),
                  0);
    }
    return d;
}

// Every physical sector of one cylinder set to these bytes.
void fill_track(sf::disc& d, int cylinder, const std::vector<uint8_t>& bytes) {
    for (int p = 0; p < sf::sectors_per_track; ++p) {
        const auto part = std::span(bytes).subspan(static_cast<std::size_t>(p * sf::sector_size),
                                                   sf::sector_size);
        ASSERT_EQ(sf::set_sector(d, cylinder, p, part), 0);
    }
}

// Opens the image in the given layout and loads that layout's directory, as a run does.
void open_as(const std::string& path, bool cpm, src_disc& src) {
    ASSERT_EQ(open_existing(path, "dsk", cpm, src), DSK_ERR_OK);
    ASSERT_EQ(q::src_read_dir(src), DSK_ERR_OK);
}

TEST(LayoutCheck, ReadsTheOtherTrackThroughItsOwnSkew) {
    for (bool built_cpm : {false, true}) {
        SCOPED_TRACE(layout_name(built_cpm));
        temp_dir dir;
        const sf::disc d = disc_with_files(layout_of(built_cpm), 3);
        const std::string path = dir.file("src.dsk");
        ASSERT_EQ(sf::write_image(d, path, "dsk"), DSK_ERR_OK);

        src_disc src;
        open_as(path, !built_cpm, src); // the wrong layout
        std::array<uint8_t, src_track_bytes> buf{};
        dskfault::reset();
        ASSERT_EQ(q::src_read_layout_dir(src, q::src_layout_of(built_cpm), buf), DSK_ERR_OK);
        EXPECT_TRUE(same_bytes(buf, d.dir));
        const sf::layout_facts f = sf::facts(layout_of(built_cpm));
        std::vector<int> order;
        for (int i = 0; i < sf::sectors_per_track; ++i) {
            order.push_back((f.skew * i) % sf::sectors_per_track);
        }
        EXPECT_EQ(preads(), on_cylinder(static_cast<uint32_t>(f.dir_cylinder), order));
        // The source's own layout is left as it was.
        EXPECT_EQ(src.layout, &q::src_layout_of(!built_cpm));
        EXPECT_EQ(src.skew_table, q::make_skew_table(q::src_layout_of(!built_cpm)));
    }
}

struct check_row {
    const char* what;
    std::function<sf::disc()> make;
    bool open_cpm;
    int expected;
    bool reads_other; // the other track is read (only when the chosen one holds no file)
};

std::vector<uint8_t> zeros() {
    return std::vector<uint8_t>(src_track_bytes, 0);
}

const std::vector<check_row> check_rows = {
    {"default disc, default layout", [] { return disc_with_files(sf::layout::standard, 4); }, false,
     0, false},
    {"CP/M disc, CP/M layout", [] { return disc_with_files(sf::layout::cpm, 4); }, true, 0, false},
    {"default disc read as CP/M", [] { return disc_with_files(sf::layout::standard, 4); }, true, 4,
     true},
    {"CP/M disc read as default", [] { return disc_with_files(sf::layout::cpm, 7); }, false, 7,
     true},
    {"empty default disc", [] { return sf::make_disc(sf::layout::standard); }, false, 0, true},
    {"empty default disc read as CP/M", [] { return sf::make_disc(sf::layout::standard); }, true, 0,
     true},
    {"empty CP/M disc", [] { return sf::make_disc(sf::layout::cpm); }, true, 0, true},
    {"empty CP/M disc read as default", [] { return sf::make_disc(sf::layout::cpm); }, false, 0,
     true},
    {"zero-filled tracks 2 and 4",
     [] {
         sf::disc d = sf::make_disc(sf::layout::standard);
         fill_track(d, 2, zeros());
         fill_track(d, 4, zeros());
         return d;
     },
     false, 0, true},
    {"random tracks 2 and 4",
     [] {
         sf::disc d = sf::make_disc(sf::layout::cpm);
         fill_track(d, 2, sf::pattern(src_track_bytes, 77));
         fill_track(d, 4, sf::pattern(src_track_bytes, 78));
         return d;
     },
     true, 0, true},
    {"CP/M files, zero-filled default track",
     [] {
         sf::disc d = disc_with_files(sf::layout::cpm, 2);
         fill_track(d, 4, zeros());
         return d;
     },
     false, 2, true},
    {"default files, random CP/M track",
     [] {
         sf::disc d = disc_with_files(sf::layout::standard, 5);
         fill_track(d, 2, sf::pattern(src_track_bytes, 79));
         return d;
     },
     true, 5, true},
    // Entries whose user and EX would make them files, but whose names and blocks do not:
    // the chosen layout holds no file, so the other one is looked at.
    {"only implausible entries in the chosen layout",
     [] {
         sf::disc d = disc_with_files(sf::layout::standard, 3);
         std::vector<uint8_t> junk(src_track_bytes, sf::filler);
         for (int i = 0; i < 8; ++i) {
             junk[static_cast<std::size_t>(sf::entry_size * i)] = 0;
             junk[static_cast<std::size_t>(sf::entry_size * i + 1)] = 0x01;
         }
         fill_track(d, 2, junk);
         return d;
     },
     true, 3, true},
};

TEST(LayoutCheck, CountsTheOtherLayoutsFilesOnRealImages) {
    for (const check_row& r : check_rows) {
        SCOPED_TRACE(r.what);
        temp_dir dir;
        const std::string path = dir.file("src.dsk");
        ASSERT_EQ(sf::write_image(r.make(), path, "dsk"), DSK_ERR_OK);
        src_disc src;
        open_as(path, r.open_cpm, src);
        const auto dir_before = src.src_dir;
        dskfault::reset();
        EXPECT_EQ(q::src_other_layout_files(src), r.expected);
        EXPECT_EQ(dskfault::count(call::pread), r.reads_other ? sf::sectors_per_track : 0);
        EXPECT_EQ(src.src_dir, dir_before); // the loaded directory is not replaced
    }
}

// A failing read anywhere in the other track gives no count.
TEST(LayoutCheck, FailingReadOfTheOtherTrackGivesNoCount) {
    temp_dir dir;
    const std::string path = dir.file("src.dsk");
    ASSERT_EQ(sf::write_image(disc_with_files(sf::layout::cpm, 3), path, "dsk"), DSK_ERR_OK);
    for (int n = 1; n <= sf::sectors_per_track; ++n) {
        SCOPED_TRACE(n);
        src_disc src;
        open_as(path, false, src);
        dskfault::reset();
        dskfault::fail_nth(call::pread, n, DSK_ERR_DATAERR);
        EXPECT_EQ(q::src_other_layout_files(src), 0);
        EXPECT_EQ(dskfault::count(call::pread), n);
    }
    src_disc src;
    open_as(path, false, src);
    dskfault::reset();
    EXPECT_EQ(q::src_other_layout_files(src), 3); // and without the failure, the count
}

// A raw image that ends before the other layout's directory track: a real failing read.
// The same default-layout disc, cut after track 4 and after track 3, opened in the CP/M
// layout: the first still shows its files to the check, the second cannot.
TEST(LayoutCheck, ImageEndingBeforeTheOtherTrackGivesNoCount) {
    temp_dir dir;
    const std::string full = dir.file("full.img");
    ASSERT_EQ(sf::write_image(disc_with_files(sf::layout::standard, 2), full, "raw"), DSK_ERR_OK);
    const std::vector<uint8_t> bytes = testutil::read_file(full);
    for (int tracks : {5, 4}) {
        SCOPED_TRACE(tracks);
        const std::string cut = dir.file("cut" + std::to_string(tracks) + ".img");
        testutil::write_file(
            cut, std::vector<uint8_t>(bytes.begin(), bytes.begin() + tracks * src_track_bytes));
        src_disc src;
        ASSERT_EQ(open_existing(cut, "raw", true, src), DSK_ERR_OK);
        ASSERT_EQ(q::src_read_dir(src), DSK_ERR_OK); // track 2: empty
        std::array<uint8_t, src_track_bytes> buf{};
        EXPECT_EQ(q::src_read_layout_dir(src, q::src_layout_of(false), buf) == DSK_ERR_OK,
                  tracks == 5);
        EXPECT_EQ(q::src_other_layout_files(src), tracks == 5 ? 2 : 0);
    }
}

// ---------------------------------------------------------------------------------------
// No directory in either layout: no plausible entry, something other than unused entries
// and labels, and no file in the other layout.

struct no_dir_row {
    const char* what;
    std::function<void(std::array<uint8_t, src_track_bytes>&)> fill;
    bool cpm;
    int other_files;
    bool expected;
};

void put_entry(std::array<uint8_t, src_track_bytes>& dir, int i, const entry& e) {
    std::copy(e.begin(), e.end(), dir.begin() + sf::entry_size * i);
}

entry label_entry(const char* name) {
    return sf::make_entry(0xFF, sf::name11(name, ""), 0, 0, 0, {});
}

const std::vector<no_dir_row> no_dir_rows = {
    {"freshly formatted", [](auto&) {}, false, 0, false},
    {"freshly formatted, CP/M layout", [](auto&) {}, true, 0, false},
    {"zero-filled", [](auto& d) { d.fill(0); }, false, 0, true},
    {"zero-filled, CP/M layout", [](auto& d) { d.fill(0); }, true, 0, true},
    {"zero-filled, files in the other layout", [](auto& d) { d.fill(0); }, false, 2, false},
    {"all 0xFF", [](auto& d) { d.fill(0xFF); }, false, 0, true},
    {"random",
     [](auto& d) {
         const std::vector<uint8_t> r = sf::pattern(src_track_bytes, 41);
         std::copy(r.begin(), r.end(), d.begin());
     },
     false, 0, true},
    {"one file", [](auto& d) { put_entry(d, 9, good_entry()); }, false, 0, false},
    {"one file among zeros",
     [](auto& d) {
         d.fill(0);
         put_entry(d, 127, good_entry());
     },
     false, 0, false},
    // A plausible entry is a directory's, even one that is not a file's first extent.
    {"a later extent among zeros",
     [](auto& d) {
         d.fill(0);
         entry e = good_entry();
         e[sf::ent_ex] = 3;
         put_entry(d, 40, e);
     },
     true, 0, false},
    // Block 150 lies on the CP/M layout's disc only.
    {"a CP/M layout file among zeros, default layout",
     [](auto& d) {
         d.fill(0);
         entry e = good_entry();
         e[sf::ent_al + 2] = 150;
         put_entry(d, 0, e);
     },
     false, 0, true},
    {"a CP/M layout file among zeros, CP/M layout",
     [](auto& d) {
         d.fill(0);
         entry e = good_entry();
         e[sf::ent_al + 2] = 150;
         put_entry(d, 0, e);
     },
     true, 0, false},
    {"a label on a formatted disc", [](auto& d) { put_entry(d, 0, label_entry("MYDISC")); }, false,
     0, false},
    {"a label with a first block byte",
     [](auto& d) {
         entry e = label_entry("MYDISC");
         e[sf::ent_al] = 7;
         put_entry(d, 3, e);
     },
     false, 0, false},
    {"a label whose name holds a control byte",
     [](auto& d) {
         entry e = label_entry("MY");
         e[sf::ent_name + 4] = 0x1B;
         put_entry(d, 0, e);
     },
     false, 0, true},
    {"a label among zeros",
     [](auto& d) {
         d.fill(0);
         put_entry(d, 0, label_entry("MYDISC"));
     },
     false, 0, true},
    {"one entry of user 16",
     [](auto& d) {
         entry e = good_entry();
         e[sf::ent_user] = 16;
         put_entry(d, 64, e);
     },
     false, 0, true},
    {"one byte other than 0xE5 beyond the user bytes",
     [](auto& d) { d[sf::entry_size * 5 + sf::ent_rc] = 0; }, false, 0, false},
};

TEST(LayoutCheck, NoDirectoryInEitherLayout) {
    for (const no_dir_row& r : no_dir_rows) {
        SCOPED_TRACE(r.what);
        src_disc src;
        q::src_set_layout(src, q::src_layout_of(r.cpm));
        src.src_dir.fill(sf::filler);
        r.fill(src.src_dir);
        EXPECT_EQ(q::src_holds_no_directory(src, r.other_files), r.expected);
    }
}

} // namespace
