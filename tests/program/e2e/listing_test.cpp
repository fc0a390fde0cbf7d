// SPDX-License-Identifier: GPL-3.0-or-later
// --list through the real binary, against a conversion of the same disc: every file it lists
// is on the output disc with that user, name and length (read back by cpmls and cpmcp),
// every file it flags fails or changes as it says, and the listing creates and changes
// nothing. Discs from the fixture builder (every kind of trouble the listing names, and a
// raw image that ends in the middle of the data) and from cpmtools, whose own cpmls reads the
// source for comparison.

#include "listing_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace program;
using listing::listed;
using listing::listing_text;
using listing::parse_listing;
using testutil::quote;
namespace fs = std::filesystem;

constexpr std::size_t track_bytes = 16 * 256;

sf::block_list blocks(std::initializer_list<uint8_t> b) {
    sf::block_list l{};
    std::copy(b.begin(), b.end(), l.begin());
    return l;
}

// The source data of each file the test knows in full, by "U:name.typ".
using known_data = std::map<std::string, bytes>;

// A default-layout disc with every case the listing names.
sf::disc trouble_disc(known_data& data) {
    sf::disc d = sf::make_disc(sf::layout::standard);
    auto add = [&](uint8_t user, const char* n, const char* t, bytes content) {
        EXPECT_GE(sf::add_file(d, user, n, t, content), 0) << n;
        data[cpm_name(user, sf::name11(n, t))] = std::move(content);
    };
    EXPECT_GE(sf::set_label(d, "TROUBLE"), 0);
    add(0, "README", "TXT", bytes{'T', 'e', 'x', 't', '\r', '\n', 0x1A});
    add(0, "PROG", "BAS", data_with_type(1000, 1, 0));
    EXPECT_GE(sf::add_file(d, 0, "prog", "bas", data_with_type(50, 2, 0)), 0); // File exists.
    add(1, "PROG", "BAS", data_with_type(600, 3, 1));
    add(2, "CODE", "BIN", data_with_type(4, 4, 3)); // too short for its header
    add(3, "BIG", "DAT", data_with_type(40000, 5, 3));
    add(3, "EMPTY", "TXT", {});
    add(7, "ab*c?", "txt", data_with_type(2500, 6, 'x'));
    // Extents 0 and 2 of a file, without 1: the copy stops after extent 0.
    const auto gap = sf::name11("GAP", "DAT");
    EXPECT_EQ(sf::set_block(d, 120, data_with_type(1024, 7, 'g')), 0);
    EXPECT_EQ(sf::set_entry(d, 60, sf::make_entry(4, gap, 0, 0, 128, blocks({120}))), 0);
    EXPECT_EQ(sf::set_entry(d, 61, sf::make_entry(4, gap, 2, 0, 10, blocks({121}))), 0);
    // A block outside the disc in the first extent, and in the second.
    EXPECT_EQ(
        sf::set_entry(d, 62, sf::make_entry(5, sf::name11("FAR", "DAT"), 0, 0, 8, blocks({200}))),
        0);
    // A name that cleans up to that one: free, since the copy never created FAR.DAT.
    bytes far_data = data_with_type(1024, 8, 'f');
    EXPECT_EQ(sf::set_block(d, 124, far_data), 0);
    EXPECT_EQ(
        sf::set_entry(d, 65, sf::make_entry(5, sf::name11("far", "dat"), 0, 0, 8, blocks({124}))),
        0);
    data["5:far.dat"] = far_data;
    const auto half = sf::name11("HALF", "DAT");
    EXPECT_EQ(sf::set_entry(d, 63, sf::make_entry(6, half, 0, 0, 128, blocks({122, 123}))), 0);
    EXPECT_EQ(sf::set_entry(d, 64, sf::make_entry(6, half, 1, 0, 8, blocks({201}))), 0);
    // Entries the copy ignores, and a label it skips.
    EXPECT_EQ(sf::set_entry(d, 70, sf::make_entry(16, sf::name11("HIGH", "USR"), 0, 0, 1, {})), 0);
    EXPECT_EQ(sf::set_entry(d, 71, sf::make_entry(0x20, sf::name11("THREE", "LBL"), 0, 0, 0, {})),
              0);
    EXPECT_EQ(sf::set_entry(d, 72, sf::make_entry(8, sf::name11("LOST", "DAT"), 1, 0, 3, {})), 0);
    EXPECT_EQ(sf::set_entry(d, 73, sf::make_entry(0xFF, sf::name11("ODD", "LBL"), 0, 0, 0, {9})),
              0);
    return d;
}

// A snapshot of a folder: every name with its size and modification time.
std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> snapshot(const fs::path& dir) {
    std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> s;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        s[e.path().string()] = {e.is_regular_file() ? e.file_size() : 0, e.last_write_time()};
    }
    return s;
}

struct listed_run {
    testutil::run_result res;
    listing_text text;
};

listed_run list(const peer_dir& at, const std::string& options, const std::string& src) {
    listed_run r;
    const auto before = snapshot(at.path());
    const auto src_bytes = testutil::read_file(at.file(src));
    r.res = testutil::run_quarneld("--list " + options + " " + src, "", at.path(),
                                   testutil::epoch::inherited);
    r.text = parse_listing(r.res.out);
    // Nothing created or changed.
    EXPECT_EQ(snapshot(at.path()), before);
    EXPECT_EQ(testutil::read_file(at.file(src)), src_bytes);
    return r;
}

testutil::run_result convert(const peer_dir& at, const std::string& options, const std::string& src,
                             const std::string& out) {
    return testutil::run_quarneld(options + " " + src + " " + out, "", at.path(),
                                  testutil::epoch::inherited);
}

// The "Failed to convert file" line the conversion prints for a listed file. The conversion
// shows the source's name, the listing the cleaned one: the lines are compared cleaned.
std::string failure_line(const listed& f, const std::string& text) {
    return "Failed to convert file: <" + std::to_string(f.user) + ">" + f.name + "." + f.type +
           " (" + text + ")";
}

std::string cleaned(std::string s) {
    for (char& c : s) {
        c = c == '*' || c == '?'   ? '_'
            : c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A')
                                   : c;
    }
    return s;
}

bool has_failure_line(const std::string& err, const std::string& line) {
    std::istringstream in(err);
    for (std::string l; std::getline(in, l);) {
        const auto name = l.find('>');
        const auto text = l.find(" (");
        if (name != std::string::npos && text != std::string::npos && name < text &&
            l.substr(0, name) + cleaned(l.substr(name, text - name)) + l.substr(text) == line) {
            return true;
        }
    }
    return false;
}

// The LibDsk text inside a note "fails: what (TEXT)" or "fails: File exists.".
std::string failure_text(const listed& f) {
    const std::string head = "fails: ";
    if (f.notes.rfind(head + "File exists.", 0) == 0) {
        return "File exists.";
    }
    const auto open = f.notes.find(" (");
    const auto close = f.notes.find(')', open);
    return f.notes.substr(open + 2, close - open - 2);
}

bool fails(const listed& f) {
    return f.notes.rfind("fails: ", 0) == 0;
}

// Checks one listing against the conversion with the same options: every file that does
// not fail is on the output with the listed user, name and length; every failing one gives
// its failure line and is not on the output at all; nothing else is there.
void check_against_conversion(const peer_dir& at, const listing_text& t,
                              const testutil::run_result& conv, const std::string& out) {
    const auto sizes = listing::cpmls_sizes(at, at.file(out), "quarneld-default");
    std::set<std::string> expected;
    for (const listed& f : t.files) {
        SCOPED_TRACE(f.cpm_key() + " " + f.notes);
        if (!fails(f)) {
            ASSERT_TRUE(f.bytes.has_value());
            ASSERT_EQ(sizes.count(f.cpm_key()), 1u);
            EXPECT_EQ(sizes.at(f.cpm_key()), *f.bytes);
            expected.insert(f.cpm_key());
            continue;
        }
        EXPECT_FALSE(f.bytes.has_value());
        EXPECT_TRUE(has_failure_line(conv.err, failure_line(f, failure_text(f)))) << conv.err;
    }
    std::set<std::string> on_output;
    for (const auto& [key, size] : sizes) {
        on_output.insert(key);
    }
    EXPECT_EQ(on_output, expected);
}

TEST(ListingAgainstConversion, EveryCaseOfTheTroubleDisc) {
    peer_dir at;
    known_data data;
    ASSERT_EQ(sf::write_image(trouble_disc(data), at.file("src.dsk"), "dsk"), DSK_ERR_OK);

    for (const char* opt : {"", "-xlt"}) {
        SCOPED_TRACE(opt);
        const listed_run l = list(at, opt, "src.dsk");
        EXPECT_EQ(l.res.status, 0);
        EXPECT_EQ(l.res.err, "");
        ASSERT_TRUE(l.text.well_formed) << l.res.out;
        EXPECT_EQ(l.text.layout, "src.dsk: default layout (directory on track 4, skew 7)");
        EXPECT_EQ(l.text.labels,
                  (std::vector<std::string>{"Label: TROUBLE", "Skipped label: <9>ODD     .LBL"}));
        EXPECT_EQ(l.text.heading, "User  Name            Bytes  Notes");
        EXPECT_EQ(l.text.ignored,
                  "Ignored: 2 entries of users above 15, 1 later extent without a first one");

        const std::string out = std::string("out") + opt + ".dsk";
        const testutil::run_result conv = convert(at, opt, "src.dsk", out);
        ASSERT_EQ(conv.status, 0);
        check_against_conversion(at, l.text, conv, out);

        // The flags, one by one, as the listing words them.
        const bool xlt = *opt != '\0';
        std::map<std::string, std::string> notes;
        unsigned long total = 0;
        int failing = 0;
        for (const listed& f : l.text.files) {
            notes[f.cpm_key() + (notes.count(f.cpm_key()) ? "#2" : "")] = f.notes;
            total += f.bytes.value_or(0);
            failing += fails(f) ? 1 : 0;
        }
        EXPECT_EQ(l.text.summary, std::to_string(l.text.files.size()) + " files, " +
                                      std::to_string(total) + " bytes, " + std::to_string(failing) +
                                      " will fail");
        EXPECT_EQ(failing, 3);
        EXPECT_EQ(notes["0:prog.bas#2"], "fails: File exists.");
        EXPECT_EQ(notes["5:far.dat"], "fails: block outside the disc (Bad parameter)");
        EXPECT_EQ(notes["5:far.dat#2"], xlt ? "unchanged: first byte 102 is no header type" : "");
        EXPECT_EQ(notes["6:half.dat"], "fails: block outside the disc (Bad parameter)");
        EXPECT_EQ(notes["4:gap.dat"],
                  std::string("extents end before the recorded 17664 bytes") +
                      (xlt ? "; unchanged: first byte 103 is no header type" : ""));
        EXPECT_EQ(notes["7:ab_c_.txt"], xlt ? "unchanged: first byte 120 is no header type" : "");
        EXPECT_EQ(notes["0:prog.bas"], xlt ? "PLUS3DOS header (type 0)" : "");
        EXPECT_EQ(notes["1:prog.bas"], xlt ? "PLUS3DOS header (type 1)" : "");
        EXPECT_EQ(notes["3:big.dat"], xlt ? "PLUS3DOS header (type 3)" : "");
        EXPECT_EQ(notes["2:code.bin"], xlt ? "unchanged: shorter than its header" : "");
        EXPECT_EQ(notes["3:empty.txt"], xlt ? "unchanged: shorter than its header" : "");

        // What -xlt says it does, the output shows: a PLUS3DOS header of that type, or the
        // file exactly as it was.
        for (const listed& f : l.text.files) {
            if (data.count(f.cpm_key()) == 0 || fails(f)) {
                continue;
            }
            SCOPED_TRACE(f.cpm_key());
            const auto got = at.cpm_get(at.file(out), "quarneld-default", f.cpm_key());
            ASSERT_TRUE(got.has_value());
            const bytes& src = data.at(f.cpm_key());
            if (f.notes.rfind("PLUS3DOS header (type ", 0) == 0) {
                EXPECT_EQ(*got, expected_xlt(src));
                EXPECT_EQ(got->size(), src.size() - (src[0] == 0 ? 7 : 5) + 128);
            } else {
                EXPECT_EQ(*got, src);
            }
        }
    }
}

// A raw image that ends in the middle of the data: the sectors after its end cannot be
// read, as on a damaged disc.
TEST(ListingAgainstConversion, UnreadableSectorsOfAShortImage) {
    peer_dir at;
    sf::disc d = sf::make_disc(sf::layout::standard);
    ASSERT_GE(sf::add_file(d, 0, "FIRST", "TXT", sf::pattern(2000, 1)), 0); // blocks 4-5
    ASSERT_GE(sf::add_file(d, 0, "LONG", "DAT", sf::pattern(30000, 2)), 0); // blocks 6-35
    ASSERT_GE(sf::add_file(d, 1, "AFTER", "DAT", sf::pattern(3000, 3)), 0); // blocks 36-38
    ASSERT_GE(sf::add_file(d, 1, "LONG", "DAT", sf::pattern(100, 4)), 0);   // another user
    ASSERT_EQ(sf::write_image(d, at.file("full.img"), "raw"), DSK_ERR_OK);
    // Keep tracks 0 to 9: blocks 0 to 23 (the first extent of LONG.DAT is blocks 6-21).
    bytes raw = testutil::read_file(at.file("full.img"));
    raw.resize(10 * track_bytes);
    testutil::write_file(at.file("short.img"), raw);
    fs::remove(at.file("full.img"));

    const listed_run l = list(at, "-itype raw", "short.img");
    EXPECT_EQ(l.res.status, 0);
    ASSERT_TRUE(l.text.well_formed) << l.res.out;
    ASSERT_EQ(l.text.files.size(), 4u);
    EXPECT_EQ(l.text.files[0].notes, "");
    // Each note also says what -salvage would keep: LONG.DAT's blocks 6 to 23 are on the
    // image, the other two files lie wholly past its end.
    EXPECT_EQ(l.text.files[1].notes,
              "fails: unreadable sector (Missing address mark.); -salvage keeps 18432 of 30000 "
              "bytes");
    EXPECT_EQ(l.text.files[2].notes,
              "fails: unreadable sector (Missing address mark.); -salvage keeps 0 of 3000 bytes");
    EXPECT_EQ(l.text.files[3].notes,
              "fails: unreadable sector (Missing address mark.); -salvage keeps 0 of 100 bytes");
    EXPECT_EQ(l.text.summary, "4 files, 2000 bytes, 3 will fail");

    const testutil::run_result conv = convert(at, "-itype raw", "short.img", "out.dsk");
    EXPECT_EQ(conv.status, 0);
    check_against_conversion(at, l.text, conv, "out.dsk");
    // LONG.DAT failed after a part of it was written: none of it is listed on the output.
    const auto sizes = listing::cpmls_sizes(at, at.file("out.dsk"), "quarneld-default");
    EXPECT_EQ(sizes.count("0:long.dat"), 0u);
    EXPECT_EQ(sizes.count("0:first.txt"), 1u);
}

// A disc made by cpmtools alone: the listing agrees with cpmtools' own listing of the source
// for every file whose length the two read alike (one extent; cpmtools keeps the last
// record's byte count in the last extent, this program in the first), and with the
// conversion for every file.
TEST(ListingAgainstConversion, CpmtoolsDiscOfEachLayout) {
    for (bool cpm : {false, true}) {
        SCOPED_TRACE(cpm ? "CP/M layout" : "default layout");
        peer_dir at;
        listing::add_source_diskdefs(at);
        const std::vector<listing::host_file> files = {
            {0, "readme.txt", bytes{'h', 'i', '\r', '\n'}},
            {0, "data.bin", sf::pattern(3000, 1)},
            {2, "whole.dat", sf::pattern(32768, 2)}, // two whole extents
            {3, "big.dat", sf::pattern(40000, 3)},   // three extents, the last partly used
            {3, "game.bas", data_with_type(700, 4, 0)},
            {15, "code.bin", data_with_type(129, 5, 3)},
        };
        ASSERT_EQ(listing::cpmtools_disc(at, cpm, files, "src.img"), at.file("src.img"));
        const auto source_sizes =
            listing::cpmls_sizes(at, at.file("src.img"), listing::source_format(cpm), true);
        ASSERT_EQ(source_sizes.size(), files.size());

        const std::string opts = cpm ? "-cpm" : "";
        const listed_run l = list(at, opts, "src.img");
        EXPECT_EQ(l.res.status, 0);
        EXPECT_EQ(l.res.err, "");
        ASSERT_TRUE(l.text.well_formed) << l.res.out;
        ASSERT_EQ(l.text.files.size(), files.size());
        for (const listed& f : l.text.files) {
            SCOPED_TRACE(f.cpm_key());
            ASSERT_EQ(source_sizes.count(f.cpm_key()), 1u);
            ASSERT_TRUE(f.bytes.has_value());
            if (f.cpm_key() != "3:big.dat") {
                EXPECT_EQ(*f.bytes, source_sizes.at(f.cpm_key()));
            } else {
                EXPECT_EQ(*f.bytes, 40064u); // whole records
            }
        }
        const testutil::run_result conv = convert(at, opts, "src.img", "out.dsk");
        EXPECT_EQ(conv.status, 0);
        EXPECT_EQ(conv.err, "");
        check_against_conversion(at, l.text, conv, "out.dsk");

        // And the wrong layout: the warning, as in a conversion, and no file listed.
        const listed_run wrong = list(at, cpm ? "" : "-cpm", "src.img");
        EXPECT_EQ(wrong.res.status, 0);
        EXPECT_EQ(wrong.res.err,
                  cpm ? "Warning: src.img holds no files in the default layout, but 6 in the "
                        "CP/M layout (-cpm).\n"
                      : "Warning: src.img holds no files in the CP/M layout, but 6 in the "
                        "default layout (without -cpm).\n");
    }
}

// LibDsk reports its progress while it opens a compressed image; the listing keeps that
// off standard output, which holds the listing alone, the same as for the plain image.
TEST(ListingAgainstConversion, CompressedSourceListsWithoutProgressText) {
    peer_dir at;
    known_data data;
    const sf::disc d = trouble_disc(data);
    ASSERT_EQ(sf::write_image(d, at.file("plain.dsk"), "dsk"), DSK_ERR_OK);
    ASSERT_EQ(sf::write_image(d, at.file("packed.dsk"), "dsk", "sq"), DSK_ERR_OK);
    const listed_run plain = list(at, "", "plain.dsk");
    const listed_run packed = list(at, "", "packed.dsk");
    EXPECT_EQ(packed.res.status, 0);
    EXPECT_EQ(packed.res.err, "");
    EXPECT_EQ(packed.res.out.find('\r'), std::string::npos);
    ASSERT_TRUE(packed.text.well_formed) << packed.res.out;
    EXPECT_EQ(packed.res.out.substr(packed.res.out.find('\n')),
              plain.res.out.substr(plain.res.out.find('\n')));
    // A conversion of it does show LibDsk's progress.
    const testutil::run_result conv = convert(at, "", "packed.dsk", "out.dsk");
    EXPECT_NE(conv.out.find("Checking compression"), std::string::npos);
}

// A source that cannot be opened or whose directory cannot be read: the usual message,
// status 1, and still nothing created.
TEST(ListingFailures, SourceThatCannotBeOpened) {
    peer_dir at;
    const listed_run missing = list(at, "", "missing.dsk");
    EXPECT_EQ(missing.res.status, 1);
    EXPECT_EQ(missing.res.out, "");
    EXPECT_EQ(missing.res.err, "Can't open missing.dsk: No such file or directory\n");

    testutil::write_file(at.file("tiny.img"), bytes(track_bytes, 0xE5));
    const listed_run tiny = list(at, "-itype raw", "tiny.img");
    EXPECT_EQ(tiny.res.status, 1);
    EXPECT_EQ(tiny.res.out, "");
    EXPECT_EQ(tiny.res.err, "Can't open tiny.img: Missing address mark.\n");

    // Opening a FIFO to read waits for a writer: the limit turns a hang into a failure.
    const testutil::run_result fifo =
        at.run("mkfifo pipe && timeout 20 " + quote(testutil::quarneld_bin()) + " --list pipe");
    EXPECT_EQ(fifo.status, 1);
    EXPECT_EQ(fifo.err, "Can't open pipe: Source is a character device or FIFO; name its type with "
                        "-itype.\n");
}

// A wrong --list command line: the usage message on standard error, status 1.
TEST(ListingFailures, WrongCommandLineGivesTheUsage) {
    peer_dir at;
    ASSERT_EQ(sf::write_image(sf::make_disc(sf::layout::standard), at.file("a.dsk"), "dsk"),
              DSK_ERR_OK);
    const auto before = snapshot(at.path());
    // An option that shapes only the output is refused wherever it stands, also with other
    // options after it.
    for (const char* args : {"--list", "--list a.dsk b.dsk", "--list -180 a.dsk",
                             "--list a.dsk -otype", "-list=yes a.dsk", "--list -dos -xlt a.dsk",
                             "--list -720 -cpm a.dsk", "-otype raw --list -itype dsk a.dsk",
                             "--list -ocomp=sq -xlt a.dsk", "-180 -xlt --list a.dsk"}) {
        SCOPED_TRACE(args);
        const testutil::run_result r = at.run(quote(testutil::quarneld_bin()) + " " + args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("Syntax: QUARNELD {options} infile.dsk outfile.dsk\n\n", 0), 0u);
    }
    EXPECT_EQ(snapshot(at.path()), before);
}

} // namespace
