// SPDX-License-Identifier: GPL-3.0-or-later
// The directory walk and the copy of single files, run in-process on real images: how each
// kind of source entry is treated, where the label lands, the cleaned names, the PLUS3DOS
// header of -xlt, a source whose extent chain ends early, and files that fail.

#include "walk_support.h"

#include "common/errors.h"
#include "dskfault.h"
#include "le_bytes.h"
#include "program_support.h"
#include "test_formats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace program;
using namespace walktest;
using dskfault::call;
using testutil::format_facts;
using testutil::test_format;
namespace q = quarneld;

// The span only views the bytes. A temporary such as sf::pattern(...) may be passed because it
// lives until the end of the full expression, but the span must not be stored beyond that.
std::span<const uint8_t> as_span(const bytes& b) {
    return {b.data(), b.size()};
}

// Fills the block list with consecutive numbers and leaves the rest zero: blocks_from(60, 1) gives
// 60, 0, 0 and so on. Each number is stored in one byte, so first + count - 1 must stay at 255 or
// below, and count must not exceed the length of the list.
sf::block_list blocks_from(int first, int count) {
    sf::block_list al{};
    for (int i = 0; i < count; ++i) {
        al[static_cast<std::size_t>(i)] = static_cast<uint8_t>(first + i);
    }
    return al;
}

// The source written to src.dsk in the folder and opened; the output created as out.dsk.
testing::AssertionResult prepare(const peer_dir& at, const sf::disc& d, const format_facts& size,
                                 q::src_disc& src, std::unique_ptr<q::out_disc>& out) {
    // The source comes first and its failure is handed on with its message, so the output disc is
    // created only when there is something to copy from.
    if (auto r = open_source(d, at.file("src.dsk"), src); !r) {
        return r;
    }
    return create_output(size, at.file("out.dsk"), out);
}

// ---------------------------------------------------------------------------------------
// Classification of the source entries

struct walk_case {
    const char* what;
    // A plain function pointer, so the lambdas in the table can't capture anything. They return
    // void, as the ASSERT macros inside them need.
    void (*build)(sf::disc&);
    const format_facts* size;
    std::vector<std::string> dir; // the output directory, as describe_dir gives it
    std::string notes;            // walk_notes of the walk
};

// A failed ASSERT leaves only this function, not the lambda or the test that called it. The test
// has to ask HasFatalFailure afterwards.
void add(sf::disc& d, uint8_t user, const char* name, const char* type, std::size_t n,
         uint32_t seed) {
    ASSERT_GE(sf::add_file(d, user, name, type, as_span(sf::pattern(n, seed))), 0) << name;
}

// Entries that are not files of users 0-15 but name a block full of data, so that copying
// them by mistake would show.
void put_entry_with_data(sf::disc& d, int slot, uint8_t user, const char* name, uint8_t ex) {
    // Each slot gets its own block and its own pattern: slot 3 uses block 103 with seed 53.
    // Several of these entries can stand on one disc without sharing data. The record count of 8
    // is one full block, 8 * 128 = 1024 bytes.
    ASSERT_EQ(sf::set_block(d, 100 + slot, as_span(sf::pattern(1024, 50 + slot))), 0);
    ASSERT_EQ(sf::set_entry(d, slot,
                            sf::make_entry(user, sf::name11(name, "DAT"), ex, 0, 8,
                                           blocks_from(100 + slot, 1))),
              0);
}

// Built once, on the first call. The expected entry numbers count SFCBs too, so on a disc with
// stamps entry 3 is never a file or a label.
const std::vector<walk_case>& walk_cases() {
    static const std::vector<walk_case> cases{
        {"a deleted entry still holding a name and blocks",
         [](sf::disc& d) { put_entry_with_data(d, 0, 0xE5, "GONE", 0); },
         &test_format("default"),
         {},
         ""},
        {"the disc label",
         [](sf::disc& d) { ASSERT_GE(sf::set_label(d, "DISCNAMELBL"), 0); },
         &test_format("default"),
         {"0 label:DISCNAME.LBL"},
         ""},
        {"the disc label on a disc without stamps",
         [](sf::disc& d) { ASSERT_GE(sf::set_label(d, "DISCNAMELBL"), 0); },
         &test_format("180"),
         {},
         ""},
        {"another label (byte 16 is 2)",
         [](sf::disc& d) {
             // The first block number is byte 16 of the entry. Here it is 2, which makes this
             // label an odd one, and the same number appears between the angle brackets of the
             // note.
             ASSERT_EQ(sf::set_entry(d, 0,
                                     sf::make_entry(0xFF, sf::name11("NAME", "TYP"), 0, 0, 0,
                                                    blocks_from(2, 1))),
                       0);
         },
         &test_format("default"),
         {},
         "skipped label <2>NAME    .TYP\n"},
        {"another label with byte 16 above 127, and none on a disc without stamps",
         [](sf::disc& d) {
             // 0x80 must print as 128. Were the byte taken as signed, the note would show a
             // negative number.
             ASSERT_EQ(sf::set_entry(d, 0,
                                     sf::make_entry(0xFF, sf::name11("BIGNUM", "LB"), 0, 0, 0,
                                                    blocks_from(0x80, 1))),
                       0);
         },
         &test_format("180"),
         {},
         "skipped label <128>BIGNUM  .LB \n"},
        {"a file's first extent",
         [](sf::disc& d) { add(d, 0, "ALPHA", "TXT", 100, 1); },
         &test_format("default"),
         {"0 0:ALPHA   .TXT 0"},
         ""},
        {"later extents are read through the stream, not copied as files",
         [](sf::disc& d) { add(d, 0, "BIG", "DAT", 40000, 2); },
         &test_format("default"),
         {"0 0:BIG     .DAT 0", "1 0:BIG     .DAT 1", "2 0:BIG     .DAT 2"},
         ""},
        {"user 15 is a file",
         [](sf::disc& d) { add(d, 15, "EDGE", "TXT", 10, 3); },
         &test_format("default"),
         {"0 15:EDGE    .TXT 0"},
         ""},
        {"users 16 to 0xFE are passed over without a message",
         [](sf::disc& d) {
             // The eight users take slots 0 to 7 and blocks 100 to 107. The values sit at the
             // edges of the ranges: 16 just above the file users, 0xE4 and 0xE6 on either side of
             // the deleted mark 0xE5, and 0xFE just below the label mark 0xFF.
             int slot = 0;
             for (uint8_t user : {16, 31, 0x20, 0x21, 0x80, 0xE4, 0xE6, 0xFE}) {
                 put_entry_with_data(d, slot++, user, "OTHER", 0);
             }
         },
         &test_format("default"),
         {},
         ""},
        {"a file with entries but none with EX 0",
         [](sf::disc& d) {
             // Both entries hold data but neither starts a file. The case shows that the walk
             // takes a file up at its EX 0 entry and passes over later extents without a note.
             put_entry_with_data(d, 0, 0, "ORPHAN", 1);
             put_entry_with_data(d, 1, 0, "ORPHAN", 2);
         },
         &test_format("default"),
         {},
         ""},
        {"free entries between files",
         [](sf::disc& d) {
             add(d, 0, "FIRST", "TXT", 10, 4);
             // Placed by hand in entry 6, which leaves 1 to 5 free. The walk has to go on past
             // free entries, and the output closes the gap: SECOND lands in entry 1. The values 20
             // and 1 fit the 20 bytes put in block 60, a single record that is only partly used.
             ASSERT_EQ(sf::set_entry(d, 6,
                                     sf::make_entry(2, sf::name11("SECOND", "TXT"), 0, 20, 1,
                                                    blocks_from(60, 1))),
                       0);
             ASSERT_EQ(sf::set_block(d, 60, as_span(sf::pattern(20, 5))), 0);
         },
         &test_format("default"),
         {"0 0:FIRST   .TXT 0", "1 2:SECOND  .TXT 0"},
         ""},
        {"the label after three files lands after them (entry 3 is an SFCB)",
         [](sf::disc& d) {
             add(d, 0, "A", "TXT", 10, 6);
             add(d, 0, "B", "TXT", 10, 7);
             add(d, 1, "C", "TXT", 10, 8);
             // The source label takes entry 3, straight after the files in 0 to 2. In the output
             // that place belongs to an SFCB, so the label moves on to entry 4.
             ASSERT_EQ(sf::set_label(d, "LATE"), 3);
         },
         &test_format("default"),
         {"0 0:A       .TXT 0", "1 0:B       .TXT 0", "2 1:C       .TXT 0", "4 label:LATE    .   "},
         ""},
        {"the label after a file of three extents",
         [](sf::disc& d) {
             // 40000 bytes need three extents of 16384: two full ones and 7232 bytes in the third.
             // The label then lands in source entry 3, and D follows in the next one.
             add(d, 0, "BIG", "DAT", 40000, 9);
             ASSERT_EQ(sf::set_label(d, "MIDDLE"), 3);
             add(d, 0, "D", "TXT", 10, 10);
         },
         &test_format("default"),
         {"0 0:BIG     .DAT 0", "1 0:BIG     .DAT 1", "2 0:BIG     .DAT 2", "4 label:MIDDLE  .   ",
          "5 0:D       .TXT 0"},
         ""},
        {"the label first",
         [](sf::disc& d) {
             ASSERT_EQ(sf::set_label(d, "EARLY"), 0);
             add(d, 0, "A", "TXT", 10, 11);
         },
         &test_format("720"),
         {"0 label:EARLY   .   ", "1 0:A       .TXT 0"},
         ""},
        {"a label among files on a disc without stamps",
         [](sf::disc& d) {
             add(d, 0, "A", "TXT", 10, 12);
             // Entry 1 of the source is the label, but the 180 format has no stamps and gets no
             // label. B must move up into output entry 1 without leaving a hole.
             ASSERT_EQ(sf::set_label(d, "NONE"), 1);
             add(d, 0, "B", "TXT", 10, 13);
         },
         &test_format("180"),
         {"0 0:A       .TXT 0", "1 0:B       .TXT 0"},
         ""},
    };
    return cases;
}

TEST(CopyAll, ClassifiesEverySourceEntry) {
    for (const walk_case& c : walk_cases()) {
        SCOPED_TRACE(c.what);
        sf::disc d = sf::make_disc(sf::layout::standard);
        c.build(d);
        // A fatal failure inside the build function doesn't stop this loop by itself. Without the
        // check the walk would run on a half-built disc and report misleading differences.
        if (testing::Test::HasFatalFailure()) {
            return;
        }
        // Each case has its own folder and its own pair of discs, so no entry or block of one case
        // can turn up in the next.
        peer_dir at;
        q::src_disc src;
        std::unique_ptr<q::out_disc> out;
        ASSERT_TRUE(prepare(at, d, *c.size, src, out));
        // Translation is off here, since this table is about which entries are taken and not about
        // what the files hold.
        const copy_result r = run_copy_all(src, *out, false);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.notes, c.notes);
        EXPECT_EQ(r.err, "") << "the walk prints nothing";
        // The directory is read from memory through out, so this has to come before the close
        // below, which takes the disc away.
        EXPECT_EQ(describe_dir(*out), c.dir);
        // The close comes before fsck because the outside tool reads the image file, which must be
        // complete by then.
        ASSERT_EQ(q::cpm_close_disc(std::move(out)), 0);
        EXPECT_EQ(at.fsck("out.dsk", c.size->diskdef), "");
    }
}

TEST(CopyAll, LabelEntryHoldsTheSourceNameAsStored) {
    // Label names are not cleaned: lower case and '*' stay as they are.
    sf::disc d = sf::make_disc(sf::layout::standard);
    sf::name_bytes name = sf::name11("lab*l?", "x1");
    // Byte 2 is the 'b', 0x62, which becomes 0xE2. The label thus carries a set bit 7 as well as
    // lower case and wildcards, and all of them must survive.
    name[2] |= 0x80;
    ASSERT_EQ(sf::set_label(d, name), 0);
    peer_dir at;
    q::src_disc src;
    std::unique_ptr<q::out_disc> out;
    ASSERT_TRUE(prepare(at, d, test_format("default"), src, out));
    ASSERT_EQ(run_copy_all(src, *out, false).code, 0);
    // The label is the only source entry, so it lands in the very first output entry and can be
    // read without a search.
    const uint8_t* e = out->dir;
    EXPECT_EQ(e[q::entry_at::user], 0x20);
    EXPECT_EQ(entry_name(e), name);
    EXPECT_EQ(e[q::label_at::flags], 0x31);
}

// ---------------------------------------------------------------------------------------
// Cleaned names

struct name_case {
    // Both names are the 11 raw directory bytes, so the comparison covers bit 7 of each byte. The
    // user stays the same on both sides.
    const char* what;
    uint8_t user;
    sf::name_bytes source;
    sf::name_bytes output;
};

// Works on its own copy of the name. Positions 0 to 7 are the name and 8 to 10 the type, so {8, 9}
// marks the first two type bytes.
sf::name_bytes with_bits(sf::name_bytes n, std::initializer_list<std::size_t> positions) {
    for (std::size_t p : positions) {
        n[p] |= 0x80;
    }
    return n;
}

TEST(CopyFile, CleansNames) {
    // The two rules treat bit 7 differently. Lower case is raised whatever the bit is, so 0xE1
    // becomes 0xC1, while a wildcard is replaced only when the bit is clear, so 0xAA stays. The
    // characters ` and { lie just outside 'a' to 'z' and @ just below 'A', which would reveal a
    // range that is one too wide.
    const std::vector<name_case> cases{
        {"wildcards and lower case", 5, sf::name11("ab*c?", "txt"), sf::name11("AB_C_", "TXT")},
        {"lower case with bit 7 keeps the bit", 0, with_bits(sf::name11("abc", "dat"), {0}),
         with_bits(sf::name11("ABC", "DAT"), {0})},
        {"'*' and '?' with bit 7 stay", 0, with_bits(sf::name11("*?Z", "DAT"), {0, 1}),
         with_bits(sf::name11("*?Z", "DAT"), {0, 1})},
        {"type bytes keep their attribute bits", 0, with_bits(sf::name11("ATTR", "txt"), {8, 9}),
         with_bits(sf::name11("ATTR", "TXT"), {8, 9})},
        {"the neighbours of the letters stay", 1, sf::name11("`az{@", "Z$"),
         sf::name11("`AZ{@", "Z$")},
        {"upper case stays", 2, sf::name11("UPPER", "DOC"), sf::name11("UPPER", "DOC")},
    };
    sf::disc d = sf::make_disc(sf::layout::standard);
    std::vector<bytes> data;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Lengths run from 300 to 350 bytes and seeds from 20 to 25, so no two files are alike and
        // data that ended up under the wrong name would show.
        data.push_back(sf::pattern(300 + 10 * i, static_cast<uint32_t>(20 + i)));
        ASSERT_GE(sf::add_file(d, cases[i].user, cases[i].source, as_span(data.back())), 0);
    }
    peer_dir at;
    q::src_disc src;
    std::unique_ptr<q::out_disc> out;
    ASSERT_TRUE(prepare(at, d, test_format("default"), src, out));
    const copy_result r = run_copy_all(src, *out, false);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.notes, "");
    // Each file fits in one extent, so one entry per case is expected. The count rules out extra
    // entries that the searches below would not notice.
    EXPECT_EQ(describe_dir(*out).size(), cases.size());
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_GE(find_output_entry(*out, c.user, c.output), 0)
            << testing::PrintToString(describe_dir(*out));
    }
    ASSERT_EQ(q::cpm_close_disc(std::move(out)), 0);
    // The cleaned file of user 5 reads back, whole, under its new name.
    EXPECT_EQ(at.cpm_get("out.dsk", test_format("default").diskdef, "5:ab_c_.txt"), data[0]);
    EXPECT_EQ(at.cpm_get("out.dsk", test_format("default").diskdef, "2:upper.doc"), data[5]);
}

TEST(CopyFile, SecondFileCleaningToTheSameNameFailsAndTheWalkGoesOn) {
    sf::disc d = sf::make_disc(sf::layout::standard);
    const bytes first = sf::pattern(500, 31);
    const bytes second = sf::pattern(700, 32);
    const bytes last = sf::pattern(900, 33);
    const bytes other_user = sf::pattern(100, 34);
    // "a*" and "A?" differ in the source, but both become "A_" once cleaned. The first one in
    // directory order gets the name.
    ASSERT_GE(sf::add_file(d, 0, sf::name11("a*", "txt"), as_span(first)), 0);
    ASSERT_GE(sf::add_file(d, 0, sf::name11("A?", "TXT"), as_span(second)), 0);
    ASSERT_GE(sf::add_file(d, 0, sf::name11("LAST", "TXT"), as_span(last)), 0);
    // The same name again, but for user 1. Names clash only within a user, so this file must be
    // copied.
    ASSERT_GE(sf::add_file(d, 1, sf::name11("A?", "TXT"), as_span(other_user)), 0);
    peer_dir at;
    q::src_disc src;
    std::unique_ptr<q::out_disc> out;
    ASSERT_TRUE(prepare(at, d, test_format("default"), src, out));
    const copy_result r = run_copy_all(src, *out, false);
    // A clash counts against the file and not against the walk, so the code stays 0 and the
    // failure appears only in the notes.
    EXPECT_EQ(r.code, 0);
    // The message names the file as the source entry stores it.
    EXPECT_EQ(r.notes, "failed <0>A?      .TXT (File exists.)\n");
    // LAST sits directly after the first file, which shows that the refused file left no entry
    // behind.
    EXPECT_EQ(describe_dir(*out),
              (std::vector<std::string>{"0 0:A_      .TXT 0", "1 0:LAST    .TXT 0",
                                        "2 1:A_      .TXT 0"}));
    ASSERT_EQ(q::cpm_close_disc(std::move(out)), 0);
    // The file that came first must still hold its own 500 bytes and not the 700 of the refused
    // one.
    EXPECT_EQ(at.cpm_get("out.dsk", test_format("default").diskdef, "0:a_.txt"), first);
    EXPECT_EQ(at.cpm_get("out.dsk", test_format("default").diskdef, "0:last.txt"), last);
    EXPECT_EQ(at.cpm_get("out.dsk", test_format("default").diskdef, "1:a_.txt"), other_user);
}

// ---------------------------------------------------------------------------------------
// Header translation

// A source header whose every field byte differs, so that a byte in the wrong place shows.
bytes headed(uint8_t type, std::size_t n, uint32_t seed) {
    bytes b = sf::pattern(n, seed);
    const uint8_t fields[] = {type, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    for (std::size_t i = 0; i < n && i < sizeof fields; ++i) {
        b[i] = fields[i];
    }
    return b;
}

struct xlt_case {
    const char* what;
    bytes data;
    // Tells whether translation is expected when it is switched on. With it off, each file must
    // come out unchanged whatever stands here.
    bool translated; // a PLUS3DOS header replaces the short one
};

// The rows sit on both sides of the limits. Type 0 needs its full 7 header bytes, so 6 is copied
// as is and 7 is translated. Types 1 to 3 need 5, so 4 is one too few. Types from 4 up have no
// such header and are copied at any length.
std::vector<xlt_case> xlt_cases() {
    return {
        {"empty file", {}, false},
        {"type 0 of exactly 7 bytes", headed(0, 7, 1), true},
        {"type 0 of 1000 bytes", headed(0, 1000, 2), true},
        {"type 0 of 40000 bytes, three extents", headed(0, 40000, 3), true},
        {"type 0 of 6 bytes", headed(0, 6, 4), false},
        {"type 0 of 1 byte", headed(0, 1, 5), false},
        {"type 1 of 4 bytes", headed(1, 4, 6), false},
        {"type 2 of 4 bytes", headed(2, 4, 7), false},
        {"type 3 of 4 bytes", headed(3, 4, 8), false},
        {"type 3 of exactly 5 bytes", headed(3, 5, 9), true},
        {"type 3 of 6 bytes", headed(3, 6, 10), true},
        {"type 1 of 300 bytes", headed(1, 300, 11), true},
        {"type 2 of 2000 bytes", headed(2, 2000, 12), true},
        {"type 4 of 3 bytes", headed(4, 3, 13), false},
        {"type 4 of 7 bytes", headed(4, 7, 14), false},
        {"type 4 of 1000 bytes", headed(4, 1000, 15), false},
        {"type 0xFF of 20000 bytes", headed(0xFF, 20000, 16), false},
        {"type 0x80 of 5 bytes", headed(0x80, 5, 17), false},
    };
}

// The leading zero keeps the names at three characters, X00 to X17, unique for each row and the
// same in the search as in the directory.
std::string case_name(std::size_t i) {
    return (i < 10 ? "X0" : "X") + std::to_string(i);
}

// One table serves both settings, so each file that is translated with xlt on is also shown to
// stay untouched with it off. It returns void because of the ASSERT macros inside.
void check_xlt_table(bool xlt) {
    const std::vector<xlt_case> cases = xlt_cases();
    sf::disc d = sf::make_disc(sf::layout::standard);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_GE(sf::add_file(d, 0, case_name(i), "BIN", as_span(cases[i].data)), 0);
    }
    peer_dir at;
    q::src_disc src;
    std::unique_ptr<q::out_disc> out;
    ASSERT_TRUE(prepare(at, d, test_format("default"), src, out));
    const copy_result r = run_copy_all(src, *out, xlt);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.notes, "");
    ASSERT_EQ(q::cpm_close_disc(std::move(out)), 0);
    EXPECT_EQ(at.fsck("out.dsk", test_format("default").diskdef), "");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const xlt_case& c = cases[i];
        SCOPED_TRACE(c.what);
        // Read back by an outside tool from the closed image, so the check doesn't depend on the
        // code that wrote the file.
        const auto got =
            at.cpm_get("out.dsk", test_format("default").diskdef, "0:" + case_name(i) + ".bin");
        ASSERT_TRUE(got.has_value());
        // Covers both reasons for a plain copy: translation is off, or the file has no complete
        // header of a known type.
        if (!xlt || !c.translated) {
            EXPECT_EQ(*got, c.data);
            continue;
        }
        // The whole file is compared with the helper's result first. The checks below then go
        // through the header on their own, so that a mistake in the helper would not hide the same
        // mistake in the copy.
        EXPECT_EQ(*got, expected_xlt(c.data));
        ASSERT_GE(got->size(), p3::header_len);
        // The header byte by byte.
        const uint8_t* h = got->data();
        EXPECT_EQ(std::string(h, h + 8), "PLUS3DOS");
        EXPECT_EQ(h[8], 0x1A);
        EXPECT_EQ(h[9], 0x01);
        EXPECT_EQ(h[10], 0x00);
        // The length field counts the header itself, so it equals the size of the output file and
        // not that of the data after it.
        EXPECT_EQ(testutil::get_le32(h + p3::total_length), got->size());
        EXPECT_EQ(h[p3::basic_type], c.data[0]);
        // Takes the six bytes from the length to the end of parameter 2 in one piece, so the order
        // of the three fields is checked as well as their values.
        const std::vector<uint8_t> basic(h + p3::basic_length, h + p3::basic_param2 + 2);
        if (c.data[0] == 0) {
            // length = source bytes 3-4, parameter 1 = 1-2, parameter 2 = 5-6
            EXPECT_EQ(basic, (std::vector<uint8_t>{0x33, 0x44, 0x11, 0x22, 0x55, 0x66}));
        } else {
            // length = source bytes 1-2, parameter 1 = 3-4, no parameter 2
            EXPECT_EQ(basic, (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x00, 0x00}));
        }
        // The bytes between the last field and the checksum must be zero. Leftovers from a buffer
        // would show here, while the checksum alone could still agree with them.
        for (std::size_t k = p3::basic_param2 + 2; k < p3::checksum; ++k) {
            EXPECT_EQ(h[k], 0) << "header byte " << k;
        }
        // The checksum is the sum of all header bytes before it, modulo 256. It comes last because
        // it depends on each of the others.
        unsigned sum = 0;
        for (std::size_t k = 0; k < p3::checksum; ++k) {
            sum += h[k];
        }
        EXPECT_EQ(h[p3::checksum], sum % 256);
        // The short header is taken out and the long one put in its place. A type 0 file of
        // exactly 7 bytes has nothing after it, so both sides are empty and the output is the
        // 128-byte header alone.
        const std::size_t short_len = c.data[0] == 0 ? src_header_program : src_header_other;
        EXPECT_EQ(bytes(got->begin() + p3::header_len, got->end()),
                  bytes(c.data.begin() + static_cast<std::ptrdiff_t>(short_len), c.data.end()));
    }
}

TEST(CopyFile, HeaderTranslationTable) {
    check_xlt_table(true);
}

TEST(CopyFile, WithoutXltEveryFileIsCopiedByteForByte) {
    check_xlt_table(false);
}

TEST(CopyFile, HeaderLengthsOfTheDocumentedExamples) {
    sf::disc d = sf::make_disc(sf::layout::standard);
    ASSERT_GE(sf::add_file(d, 0, "PROG", "BAS", as_span(headed(0, 1000, 40))), 0);
    ASSERT_GE(sf::add_file(d, 0, "CODE", "BIN", as_span(headed(3, 5, 41))), 0);
    peer_dir at;
    q::src_disc src;
    std::unique_ptr<q::out_disc> out;
    ASSERT_TRUE(prepare(at, d, test_format("default"), src, out));
    ASSERT_EQ(run_copy_all(src, *out, true).code, 0);
    ASSERT_EQ(q::cpm_close_disc(std::move(out)), 0);

    const auto prog = at.cpm_get("out.dsk", test_format("default").diskdef, "0:prog.bas");
    ASSERT_TRUE(prog.has_value());
    // 1000 bytes less the 7 of the short header plus 128 make 1121. That is 0x0461, stored low
    // byte first as 61 04 00 00 in the length field at bytes 11 to 14.
    EXPECT_EQ(prog->size(), 1121u);
    EXPECT_EQ(bytes(prog->begin() + 11, prog->begin() + 15), (bytes{0x61, 0x04, 0x00, 0x00}));

    const auto code = at.cpm_get("out.dsk", test_format("default").diskdef, "0:code.bin");
    ASSERT_TRUE(code.has_value());
    // A type 3 file of 5 bytes is all header: 5 - 5 + 128 = 128, or 0x80. No data follows, yet a
    // valid file comes out.
    EXPECT_EQ(code->size(), 128u);
    EXPECT_EQ(bytes(code->begin() + 11, code->begin() + 15), (bytes{0x80, 0x00, 0x00, 0x00}));
    EXPECT_EQ((*code)[p3::basic_type], 3);
}

// ---------------------------------------------------------------------------------------
// A source whose extent chain ends before its recorded length: the header states the size
// of the file really written.

struct short_chain_case {
    const char* what;
    const char* name;
    uint8_t type;
    std::vector<uint8_t> extents; // EX of each entry, all RC `rc`
    uint8_t rc;
    // Serves as the stopping point when the expected contents are put together, so it has to be a
    // whole number of 16384-byte extents.
    std::size_t delivered;   // bytes the chain holds up to its first gap
    uint32_t expected_total; // header total length = size of the output file
};

TEST(CopyFile, HeaderLengthIsWhatTheOutputFileHoldsWhenTheChainEndsEarly) {
    // Totals follow from the bytes that can be reached. GAP ends after its first extent: 16384 - 7
    // + 128 = 16505. OVER claims 255 records, 32640 bytes, but its entry has only 16 blocks, so
    // 16384 count. HOLE stops before the missing EX 2 with two extents. WHOLE is the control with
    // nothing missing.
    const std::vector<short_chain_case> cases{
        {"EX 0 and EX 2, EX 1 missing", "GAP", 0, {0, 2}, 128, 16384, 16384 - 7 + 128},
        {"RC 255 in a single extent", "OVER", 3, {0}, 255, 16384, 16384 - 5 + 128},
        {"EX 0, 1 and 3", "HOLE", 1, {0, 1, 3}, 128, 32768, 32768 - 5 + 128},
        {"complete chain of two extents", "WHOLE", 2, {0, 1}, 128, 32768, 32768 - 5 + 128},
    };
    sf::disc d = sf::make_disc(sf::layout::standard);
    std::vector<bytes> contents; // each file's data along its chain, gaps left out
    // Data blocks start right after the directory, and the number only goes up, so no file shares
    // a block with another or overwrites the directory.
    int block = sf::dir_blocks;
    int slot = 0;
    for (const short_chain_case& c : cases) {
        bytes chain;
        for (uint8_t ex : c.extents) {
            // The running block number is the seed, so each extent holds different data. Each one
            // starts with header bytes too, but only those at the start of the file act as a
            // header; in later extents they are plain data to be copied.
            const bytes data = headed(c.type, 16384, static_cast<uint32_t>(block));
            for (int k = 0; k < 16; ++k) {
                const auto part = std::span(data).subspan(static_cast<std::size_t>(k) * 1024, 1024);
                ASSERT_EQ(sf::set_block(d, block + k, part), 0);
            }
            // The entry gets all 16 blocks whatever its record count is. For OVER this is what
            // sets the limit, since the count asks for more than the blocks hold.
            ASSERT_EQ(sf::set_entry(d, slot++,
                                    sf::make_entry(0, sf::name11(c.name, "BIN"), ex, 0, c.rc,
                                                   blocks_from(block, 16))),
                      0);
            // Extents beyond the gap are on the disc but not in the expected data. For EX 0 and 2
            // the chain holds 16384 bytes after the first round, so the second is left out.
            if (chain.size() < c.delivered) {
                chain.insert(chain.end(), data.begin(), data.end());
            }
            block += 16;
        }
        contents.push_back(chain);
    }
    peer_dir at;
    q::src_disc src;
    std::unique_ptr<q::out_disc> out;
    ASSERT_TRUE(prepare(at, d, test_format("default"), src, out));
    const copy_result r = run_copy_all(src, *out, true);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.notes, "");
    ASSERT_EQ(q::cpm_close_disc(std::move(out)), 0);
    EXPECT_EQ(at.fsck("out.dsk", test_format("default").diskdef), "");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const short_chain_case& c = cases[i];
        SCOPED_TRACE(c.what);
        const auto got = at.cpm_get("out.dsk", test_format("default").diskdef,
                                    std::string("0:") + c.name + ".bin");
        ASSERT_TRUE(got.has_value());
        ASSERT_GE(got->size(), p3::header_len);
        // The real size and the size stated in the header are both compared with the same number.
        // Either could be wrong alone, for instance if the header were filled from the recorded
        // length.
        EXPECT_EQ(got->size(), c.expected_total);
        EXPECT_EQ(testutil::get_le32(got->data() + p3::total_length), c.expected_total);
        EXPECT_EQ(*got, expected_xlt(contents[i]));
    }
}

// ---------------------------------------------------------------------------------------
// Failing files

struct fault_case {
    const char* what;
    // Which LibDsk call is to fail; nth counts the calls of that kind from 1, starting at the last
    // reset.
    call kind;
    int nth;
    dsk_err_t code;
};

// Source: A (1 block), B (40 blocks in three extents), C (3 blocks). Reads: A 1-4, B's first
// extent 5-68, its second 69-132, its third 133-164. Output writes, two 512-byte sectors a
// block: A 1-2, B's k-th block 3+2k and 4+2k.
// A file that fails leaves no entry and no datestamp: a later reader never meets a part of
// it posing as the whole. C, the next file, takes the entry B had.
TEST(CopyAll, FailingFileIsReportedAndLeavesNoTrace) {
    // The numbers come from the ranges above. Read 74 lies within 69 to 132 and read 140 within
    // 133 to 164. Write 23 is 3 + 2 * 10, the first sector of block k = 10, which is the 11th
    // since k starts at 0. A change in file sizes or in the block size of the format moves them
    // all.
    const std::vector<fault_case> cases{
        {"read fails while B's first extent loads", call::pread, 5, DSK_ERR_DATAERR},
        {"read fails in B's second extent", call::pread, 74, DSK_ERR_DATAERR},
        {"read fails in B's third extent", call::pread, 140, DSK_ERR_NOADDR},
        {"write fails in B's 11th block", call::lwrite, 23, DSK_ERR_RDONLY},
        {"write fails in B's first block", call::lwrite, 3, DSK_ERR_NOTRDY},
    };
    const bytes a = sf::pattern(1000, 61);
    const bytes b = sf::pattern(40000, 62);
    const bytes c = sf::pattern(3000, 63);
    // The source is built once and only read from then on. Each case writes it out to a new image,
    // so a failure in one leaves no mark on the next.
    sf::disc d = sf::make_disc(sf::layout::standard);
    ASSERT_GE(sf::add_file(d, 0, "A", "DAT", as_span(a)), 0);
    ASSERT_GE(sf::add_file(d, 0, "B", "DAT", as_span(b)), 0);
    ASSERT_GE(sf::add_file(d, 0, "C", "DAT", as_span(c)), 0);

    for (const fault_case& f : cases) {
        SCOPED_TRACE(f.what);
        peer_dir at;
        q::src_disc src;
        std::unique_ptr<q::out_disc> out;
        ASSERT_TRUE(prepare(at, d, test_format("default"), src, out));
        // Opening and creating the discs make reads and writes of their own. The count is reset
        // after them, so that call 1 is the first one of the copy.
        dskfault::reset();
        dskfault::fail_nth(f.kind, f.nth, f.code);
        const copy_result r = run_copy_all(src, *out, false);
        // A read or write error in one file doesn't end the walk, so the code is 0 and the error
        // is found in the notes alone.
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.notes, std::string("failed <0>B       .DAT (") + dsk_strerror(f.code) + ")\n");
        EXPECT_EQ(describe_dir(*out),
                  (std::vector<std::string>{"0 0:A       .DAT 0", "1 0:C       .DAT 0"}));
        // B's datestamp slot went with it and C's stamps took its place; entry 2 is free.
        const uint8_t* sfcb = out->dir + 3 * q::entry_size;
        EXPECT_TRUE(std::all_of(sfcb + 21, sfcb + 31, [](uint8_t v) { return v == 0; }));
        EXPECT_FALSE(std::all_of(sfcb + 11, sfcb + 21, [](uint8_t v) { return v == 0; }));
        ASSERT_EQ(q::cpm_close_disc(std::move(out)), 0);
        EXPECT_EQ(at.fsck("out.dsk", test_format("default").diskdef), "");
        // A second outside reader lists the files, so the absence of B doesn't rest on this
        // program's own view of the directory.
        const testutil::run_result ls =
            at.run("cpmls -f " + std::string(test_format("default").diskdef) + " -T dsk out.dsk");
        EXPECT_EQ(ls.status, 0) << ls.err;
        EXPECT_EQ(ls.out, "0:\na.dat\nc.dat\n");
        EXPECT_EQ(at.cpm_get("out.dsk", test_format("default").diskdef, "0:a.dat"), a);
        EXPECT_EQ(at.cpm_get("out.dsk", test_format("default").diskdef, "0:c.dat"), c);
        // No value at all is expected, not an empty file: B must be missing, even when two of its
        // extents had been read before the failure.
        EXPECT_EQ(at.cpm_get("out.dsk", test_format("default").diskdef, "0:b.dat"), std::nullopt);
    }
}

// A block number past the end of the source disc is refused before anything is read or
// created for that file.
TEST(CopyAll, BlockPastTheEndOfTheSourceFailsThatFileOnly) {
    const bytes a = sf::pattern(1500, 91);
    const bytes c = sf::pattern(2500, 92);
    sf::disc d = sf::make_disc(sf::layout::standard);
    ASSERT_EQ(sf::add_file(d, 1, "A", "DAT", as_span(a)), 0);
    // Blocks are numbered from 0, so block_count itself is the first number past the end, and the
    // entry names it and the next one. The record count of 16 makes both blocks part of the file.
    // The entry is built by hand because add_file only hands out blocks that exist.
    ASSERT_EQ(
        sf::set_entry(d, 1,
                      sf::make_entry(1, sf::name11("BAD", "DAT"), 0, 0, 16,
                                     blocks_from(sf::facts(sf::layout::standard).block_count, 2))),
        0);
    // Entry 2 is asserted so that C is known to come after the bad entry, and its copy proves that
    // the walk went on.
    ASSERT_EQ(sf::add_file(d, 1, "C", "DAT", as_span(c)), 2);
    peer_dir at;
    q::src_disc src;
    std::unique_ptr<q::out_disc> out;
    ASSERT_TRUE(prepare(at, d, test_format("default"), src, out));
    const copy_result r = run_copy_all(src, *out, false);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.notes,
              std::string("failed <1>BAD     .DAT (") + dsk_strerror(DSK_ERR_BADPARM) + ")\n");
    EXPECT_EQ(find_output_entry(*out, 1, sf::name11("BAD", "DAT")), -1);
    ASSERT_EQ(q::cpm_close_disc(std::move(out)), 0);
    EXPECT_EQ(at.cpm_get("out.dsk", test_format("default").diskdef, "1:a.dat"), a);
    EXPECT_EQ(at.cpm_get("out.dsk", test_format("default").diskdef, "1:c.dat"), c);
}

TEST(CopyAll, LabelThatFindsNoFreeEntryStopsTheWalk) {
    const bytes a = sf::pattern(100, 81);
    sf::disc d = sf::make_disc(sf::layout::standard);
    ASSERT_EQ(sf::add_file(d, 0, "A", "DAT", as_span(a)), 0);
    // The label stands between A and B in the source. This order lets the test tell what happens
    // before the label from what happens after it.
    ASSERT_EQ(sf::set_label(d, "FULL"), 1);
    ASSERT_EQ(sf::add_file(d, 0, "B", "DAT", as_span(sf::pattern(100, 82))), 2);
    peer_dir at;
    q::src_disc src;
    std::unique_ptr<q::out_disc> out;
    ASSERT_TRUE(prepare(at, d, test_format("default"), src, out));

    // Of the 192 entries, 144 can hold files or the label; take all but one with empty
    // files, so that A gets the last.
    for (int i = 0; i < 143; ++i) {
        // Eleven characters and the closing zero fill the array exactly: F, three digits, four
        // spaces, TAK. The name is passed as raw directory bytes, so the padding is needed.
        char name[12];
        std::snprintf(name, sizeof name, "F%03d    TAK", i);
        std::unique_ptr<q::out_file> f;
        // User 9 keeps these files apart from A and B of user 0. Closed without a write, each
        // takes one entry and no data block.
        ASSERT_EQ(q::cpm_open_write(*out, &f, 9, reinterpret_cast<const uint8_t*>(name)), 0);
        ASSERT_EQ(q::cpm_close_file(std::move(f)), 0);
    }
    // Reset after all the preparation, so that the read count checked below belongs to the walk
    // alone.
    dskfault::reset();
    const copy_result r = run_copy_all(src, *out, false);
    // Unlike a failed file, a label without a place ends the walk and its error is returned.
    EXPECT_EQ(r.code, q::ERR_DIRFULL);
    EXPECT_EQ(r.notes, ""); // the run reports it, not the walk
    EXPECT_GE(find_output_entry(*out, 0, sf::name11("A", "DAT")), 0);
    // B comes after the label and is never looked at: only A's block was read.
    EXPECT_EQ(dskfault::count(call::pread), 4);
    EXPECT_EQ(find_output_entry(*out, 0, sf::name11("B", "DAT")), -1);
    // The disc must still close properly after a stopped walk, and what was copied before the stop
    // must be whole and readable.
    ASSERT_EQ(q::cpm_close_disc(std::move(out)), 0);
    EXPECT_EQ(at.fsck("out.dsk", test_format("default").diskdef), "");
    EXPECT_EQ(at.cpm_get("out.dsk", test_format("default").diskdef, "0:a.dat"), a);
}

} // namespace
