// SPDX-License-Identifier: GPL-3.0-or-later
// The console's messages and the listing through the real binary: later extents without a
// first one said after the walk, paths from the command line shown without their control
// bytes, and a zero name byte as the listing and the messages show it.

#include "program_support.h"

#include "srcfixture.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace sf = srcfixture;
using program::peer_dir;
using testutil::quote;

testutil::run_result quarneld(const peer_dir& at, const std::string& args) {
    return testutil::run_quarneld(args, "", at.path());
}

// No byte of the text may reach a terminal as a control character: line feeds only, and the
// carriage returns of the progress display where `progress` says so.
::testing::AssertionResult no_control_bytes(const std::string& text, bool progress = false) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b == '\r' && progress) {
            continue;
        }
        if ((b < 0x20 && b != '\n') || b == 0x7F) {
            return ::testing::AssertionFailure() << "byte " << int{b} << " at " << i;
        }
    }
    return ::testing::AssertionSuccess();
}

// A 38400-byte file whose first extent alone has the read-only attribute: its two later
// extents have another user, name and type, so they have no first extent of their own.
sf::disc split_attribute_disc() {
    sf::disc d = sf::make_disc(sf::layout::standard);
    const int first = sf::add_file(d, 0, "BIG", "DAT", sf::pattern(38400, 7));
    EXPECT_GE(first, 0);
    sf::entry_bytes e = sf::get_entry(d, first);
    e[sf::ent_name + 8] |= 0x80;
    EXPECT_EQ(sf::set_entry(d, first, e), 0);
    EXPECT_GE(sf::add_file(d, 0, "SMALL", "TXT", sf::pattern(100, 8)), 0);
    return d;
}

TEST(ReportMessages, LaterExtentsWithoutAFirstOneAreSaidAfterTheWalk) {
    peer_dir at;
    ASSERT_EQ(sf::write_image(split_attribute_disc(), at.file("src.dsk")), DSK_ERR_OK);

    const auto r = quarneld(at, "src.dsk out.dsk");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Warning: src.dsk: 2 later extents without a first one were not copied.\n");
    // What was copied is the first extent alone, as cpmtools reads it back.
    const auto big = at.cpm_get(at.file("out.dsk"), "quarneld-default", "0:big.dat");
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->size(), 16384u);

    // The listing counts them in its own line, and says nothing on standard error.
    const auto l = quarneld(at, "--list src.dsk");
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(l.err, "");
    EXPECT_NE(l.out.find("Ignored: 0 entries of users above 15, 2 later extents without a first "
                         "one\n"),
              std::string::npos)
        << l.out;

    // A disc whose files are whole gives no such warning.
    sf::disc whole = sf::make_disc(sf::layout::standard);
    ASSERT_GE(sf::add_file(whole, 0, "BIG", "DAT", sf::pattern(38400, 7)), 0);
    ASSERT_EQ(sf::write_image(whole, at.file("whole.dsk")), DSK_ERR_OK);
    const auto w = quarneld(at, "whole.dsk whole-out.dsk");
    EXPECT_EQ(w.status, 0);
    EXPECT_EQ(w.err, "");
}

TEST(ReportMessages, OneLaterExtentWithoutAFirstOneIsCountedToo) {
    peer_dir at;
    sf::disc d = sf::make_disc(sf::layout::standard);
    ASSERT_EQ(sf::set_entry(d, 5, sf::make_entry(3, sf::name11("LOST", "DAT"), 1, 0, 8, {})), 0);
    ASSERT_EQ(sf::write_image(d, at.file("src.dsk")), DSK_ERR_OK);
    const auto r = quarneld(at, "src.dsk out.dsk");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Warning: src.dsk: 1 later extents without a first one were not copied.\n");
}

// A name that would clear the screen and retitle the terminal, and one in UTF-8.
const std::string evil = "evil\x1b[2J\x1b]0;pwned\x07.dsk";
const std::string evil_shown = "evil?[2J?]0;pwned?.dsk";
const std::string utf8 = "caf\xc3\xa9\x7f.dsk";
const std::string utf8_shown = "caf\xc3\xa9?.dsk";

TEST(ReportMessages, PathsAreShownWithoutControlBytes) {
    peer_dir at;
    // The files lie in the CP/M layout, so that a run without -cpm warns.
    sf::disc d = sf::make_disc(sf::layout::cpm);
    ASSERT_GE(sf::add_file(d, 0, "A", "TXT", sf::pattern(10, 1)), 0);
    ASSERT_EQ(sf::write_image(d, at.file(evil)), DSK_ERR_OK);
    ASSERT_EQ(sf::write_image(d, at.file(utf8)), DSK_ERR_OK);

    struct row {
        std::string args;
        std::string err_start; // what standard error begins with
        int status;
    };
    const std::vector<row> rows = {
        {quote("missing-" + evil) + " out.dsk", "Can't open missing-" + evil_shown + ": ", 1},
        {quote(evil) + " out.dsk",
         "Warning: " + evil_shown +
             " holds no files in the default layout, but 1 in the CP/M "
             "layout (-cpm).\n",
         0},
        {"-cpm " + quote(evil) + " " + quote("no-such-folder/" + evil),
         "Can't create no-such-folder/" + evil_shown + ": ", 1},
        {quote(utf8) + " out2.dsk",
         "Warning: " + utf8_shown +
             " holds no files in the default layout, but 1 in the CP/M "
             "layout (-cpm).\n",
         0},
        {"--list " + quote("missing-" + evil), "Can't open missing-" + evil_shown + ": ", 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args);
        const auto res = quarneld(at, r.args);
        EXPECT_EQ(res.status, r.status);
        EXPECT_EQ(res.err.rfind(r.err_start, 0), 0u) << res.err;
        EXPECT_TRUE(no_control_bytes(res.err));
        EXPECT_TRUE(no_control_bytes(res.out, true));
    }

    // The listing's first line names the source the same way.
    const auto l = quarneld(at, "--list -cpm " + quote(evil));
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(l.out.rfind(evil_shown + ": CP/M layout (-cpm: directory on track 2, skew 5)\n", 0),
              0u)
        << l.out;
    EXPECT_TRUE(no_control_bytes(l.out));
}

// A zero byte inside a name: the listing shows it, as the output disc will hold it; the
// messages end the field there, as they always have.
TEST(ReportMessages, ZeroNameByteInTheListingAndInTheMessages) {
    peer_dir at;
    sf::disc d = sf::make_disc(sf::layout::standard);
    sf::name_bytes name = sf::name11("ABXCD", "TXT");
    name[2] = 0;
    sf::name_bytes lower = sf::name11("abXcd", "txt");
    lower[2] = 0;
    ASSERT_GE(sf::add_file(d, 0, name, sf::pattern(10, 1)), 0);
    ASSERT_GE(sf::add_file(d, 0, lower, sf::pattern(20, 2)), 0); // cleans to the same: fails
    // One plausible entry, so that the disc reads as a source disc and the run warns of none.
    ASSERT_GE(sf::add_file(d, 0, sf::name11("PLAIN", "TXT"), sf::pattern(30, 3)), 0);
    ASSERT_EQ(sf::write_image(d, at.file("src.dsk")), DSK_ERR_OK);

    const auto l = quarneld(at, "--list src.dsk");
    EXPECT_EQ(l.status, 0);
    const std::vector<std::string> lines = testutil::lines_of(l.out);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[2], "   0  AB?CD   .TXT       10");
    EXPECT_EQ(lines[3], "   0  AB?CD   .TXT        -  fails: File exists.");

    const auto r = quarneld(at, "src.dsk out.dsk");
    EXPECT_EQ(r.status, 0);
    // The source name as stored, ended at its zero byte.
    EXPECT_EQ(r.err, "Failed to convert file: <0>ab      .txt (File exists.)\n");
}

} // namespace
