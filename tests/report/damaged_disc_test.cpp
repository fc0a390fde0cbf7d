// SPDX-License-Identifier: GPL-3.0-or-later
// Damaged source discs through the real binary: EDSK and IMD images with real damaged
// sectors (CRC errors, missing address marks and IDs, weak sectors, IMD records 00 and 05),
// converted and listed without -salvage, with -salvage and with -keepbad. For each: the exact
// lines on standard error, the exit status, the output files as cpmtools reads them back (the
// fill exactly where the damage is, the source's bytes everywhere else), the listing and the
// JSON report agreeing with the conversion, damaged directory sectors, -xlt with a damaged
// header, -dos on a salvaged disc read back by mtools, and a disc whose every data sector is
// bad.

#include "common/errors.h"
#include "listing_support.h"
#include "program_support.h"
#include "report/report.h"
#include "report_runs.h"

#include "cpcemu_format.h"
#include "damaged_image.h"
#include "srcfixture.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace sf = srcfixture;
using program::bytes;
using program::peer_dir;
using json = nlohmann::json;
using testutil::quote;

// This is the number of file bytes that one directory entry describes. sector_of() divides an
// offset by it to choose the entry, and the lost-entry tests use it as the length of the gap left
// when one entry is gone.
constexpr uint32_t extent = 16384;
// This is the unit in which damage is recorded and filled. A damaged sector can cost a file fewer
// bytes than this when the file ends inside it, as the tests with short files and with offset
// 39936 show.
constexpr uint32_t sector = 256;

// What an unreadable sector becomes, from the tests' own description.
using damaged::bad_sector_fill;

// `data` with [at, at + with.size()) replaced by `with`.
bytes patched(bytes data, std::size_t at, const bytes& with) {
    // Nothing here grows the buffer, so at + with.size() must not pass data.size(); a longer patch
    // would write beyond the vector. The caller's bytes stay as they were, because `data` is taken
    // by value, and tests go on comparing with the original afterwards.
    std::copy(with.begin(), with.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
    return data;
}

// ---------------------------------------------------------------------------------------
// The kinds of damage, each in the image format that records it, with LibDsk's text for it.

struct damage_kind {
    // The name becomes part of the parameterized test's name, so it may hold letters, digits and
    // underscores only, and it must differ from the other kinds' names.
    std::string name;
    // This chooses the image format and with it which of the next two members counts. The other
    // one is left at its zero value and is not read, since write_damaged() takes `imd_kind` for
    // IMD and `edsk` for EDSK.
    bool imd = false;
    damaged::edsk_fault edsk{};
    damaged::imd_fault imd_kind{};
    // The tests build whole expected lines from this text and compare them exactly, so it has to
    // match the library's wording to the final full stop.
    std::string text;  // LibDsk's text
    int code = 0;      // LibDsk's code
    // A weak kind has the code and text of an ordinary data error. This flag is what makes the
    // tests expect the suffix ", weak: copies differ", accept either copy in a kept file, and
    // expect a directory sector to be dropped even with -keepbad.
    bool weak = false; // two stored copies
    // This decides what the tests expect of -keepbad: a sector that failed with a data error still
    // delivered bytes that can be kept, while the other codes leave nothing to keep and the fill
    // is used. Weak directory sectors are the exception, which their tests handle apart.
    bool data_error() const { return code == DSK_ERR_DATAERR; }
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name in failure
// messages, in place of a dump of the struct's bytes.
void PrintTo(const damage_kind& k, std::ostream* os) {
    *os << k.name;
}

// The sector's bytes are still in the image, so -keepbad is expected to give back exactly the
// original data for this kind.
const damage_kind crc_error{"edsk_crc", false,         damaged::edsk_fault::crc_error,
                            {},         "Data error.", DSK_ERR_DATAERR};
// This kind has no data to keep, so the expected output is the fill with -salvage and with
// -keepbad alike.
const damage_kind no_address_mark{
    "edsk_no_address_mark",  false,         damaged::edsk_fault::no_address_mark, {},
    "Missing address mark.", DSK_ERR_NOADDR};
// Its text and code equal those of no_address_mark although the fault in the image is another one,
// so the two kinds share expected messages and differ only in how the image is made.
const damage_kind missing_id{
    "edsk_missing_id",       false,         damaged::edsk_fault::missing_id, {},
    "Missing address mark.", DSK_ERR_NOADDR};
// The code is the one of crc_error, so data_error() is true and file data is expected to be kept
// with -keepbad; only the last member tells the two apart.
const damage_kind weak{"edsk_weak",     false, damaged::edsk_fault::weak, {}, "Data error.",
                       DSK_ERR_DATAERR, true};
// The code is neither a data error nor a missing address mark, which makes this the case of a
// third text, and one where -keepbad has to fall back to the fill.
const damage_kind imd_unreadable{
    "imd_unreadable", true, {}, damaged::imd_fault::unreadable, "No data.", DSK_ERR_NODATA};
// This is the IMD counterpart of crc_error, with the same text and code, so both formats are held
// to the same messages and the same kept bytes.
const damage_kind imd_data_error{
    "imd_data_error", true, {}, damaged::imd_fault::data_error, "Data error.", DSK_ERR_DATAERR};

// The vector copies the constants above, so it has to stay below them: objects in one source file
// are initialised in the order of their definitions, and a copy taken earlier would be empty.
const std::vector<damage_kind> all_kinds{crc_error, no_address_mark, missing_id,
                                         weak,      imd_unreadable,  imd_data_error};

// One damaged sector for write_damaged(). The kind is borrowed, not owned, so it must outlive the
// list; the tests point at the constants above or at the test parameter.
struct hit {
    sf::place where;
    const damage_kind* kind;
};

// Writes the disc with its damage into the folder as src.edsk or src.imd; gives the name.
std::string write_damaged(const sf::disc& d, const peer_dir& at, const std::vector<hit>& hits,
                          bool imd) {
    // The name depends on the format alone, so a second call with the same folder and format
    // replaces the first image. Tests that need both move the first away before calling again, and
    // one test relies on the replacement.
    const std::string name = imd ? "src.imd" : "src.edsk";
    bool written = false;
    // An image has one format, so all hits of a call must be of kinds for that format. The check
    // on each hit catches a mixed list, which would otherwise be written with the zero value of
    // the wrong fault member.
    if (imd) {
        std::vector<damaged::imd_sector_fault> f;
        for (const hit& h : hits) {
            EXPECT_TRUE(h.kind->imd);
            f.push_back({h.where, h.kind->imd_kind});
        }
        written = damaged::write_imd(d, at.file(name), f);
    } else {
        // An empty list of hits is allowed and gives an undamaged EDSK image, which the tests use
        // for their clean discs.
        std::vector<damaged::edsk_sector_fault> f;
        for (const hit& h : hits) {
            EXPECT_FALSE(h.kind->imd);
            f.push_back({h.where, h.kind->edsk});
        }
        written = damaged::write_edsk(d, at.file(name), f);
    }
    // A function that returns a value cannot use the ASSERT macros, because they return without
    // one. A failed write is therefore recorded here and the caller still runs on with the name.
    EXPECT_TRUE(written) << name;
    return name;
}

// A file added to the disc: its first entry (the later ones follow it) and its bytes.
struct placed_file {
    // This is an index into the directory, not a block number. sector_of() adds the extent number
    // to it, so it holds only while the file's entries lie one after the other; make_dir_disc()
    // moves entries and has to correct it.
    int first = 0;
    bytes data;
};

placed_file add(sf::disc& d, uint8_t user, const char* name, const char* type, bytes data) {
    // The order inside these braces matters. Elements of a braced list are evaluated from left to
    // right, so add_file() has read the bytes before std::move hands them to the struct; with the
    // two the other way round it could see an empty vector.
    placed_file f{sf::add_file(d, user, name, type, data), std::move(data)};
    EXPECT_GE(f.first, 0) << name;
    return f;
}

// The sector holding byte `offset` of the file.
sf::place sector_of(const sf::disc& d, const placed_file& f, uint32_t offset) {
    // An example: offset 19968 is in extent 1, so the second entry is read. The rest, 3584,
    // divided by 1024 gives allocation slot 3, and 3584 modulo 1024 is 512, which is sector 2 of
    // that block.
    const sf::entry_bytes e = sf::get_entry(d, f.first + static_cast<int>(offset / extent));
    const uint8_t block = e[sf::ent_al + (offset % extent) / sf::block_size];
    // Slot value 0 means that no block is allocated, so this catches an offset past the end of the
    // file before the fault is put in an unrelated sector.
    EXPECT_NE(block, 0);
    return sf::block_place(d.lay, block,
                           static_cast<int>(offset % sf::block_size) / sf::sector_size);
}

// ---------------------------------------------------------------------------------------
// Running the program.

using reporttest::quarneld;
using reporttest::report;

// The name is given as user number, colon and lower-case name, such as "0:data.bin". The tests
// count on an empty optional for a file that is not on the image, which keeps it apart from a file
// that is there but has the wrong bytes. The default format does not suit a -dos disc, whose test
// passes another.
std::optional<bytes> cpm_get(const peer_dir& at, const std::string& image, const char* user_name,
                             const char* format = "quarneld-default") {
    return at.cpm_get(at.file(image), format, user_name);
}

// The first row with the key wins, so this does not suit listings in which two source files share
// a cleaned name. The pointer leads into `t` and is valid only as long as `t` is; it is null when
// nothing matches, so callers assert on it before use.
const listing::listed* listed_file(const listing::listing_text& t, const std::string& key) {
    for (const listing::listed& f : t.files) {
        if (f.cpm_key() == key) {
            return &f;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// One damaged sector of each kind, in each mode.

// A 40000-byte file of three extents with one sector of its second extent damaged, and an
// undamaged file after it.
struct one_sector_disc {
    sf::disc d = sf::make_disc(sf::layout::standard);
    placed_file data;
    placed_file small;
    // The damage lies in the third sector of the fourth block of the second extent. An offset
    // worked out from the wrong extent, block or sector would therefore give another range in the
    // messages.
    uint32_t at = extent + 3 * sf::block_size + 2 * sector; // bytes 19968-20223
};

// DATA goes in first, so its three entries come before SMALL's and it is element 0 of the report's
// file list, which the tests index by position. SMALL has another user number and stays undamaged,
// to show that damage to one file leaves its neighbour alone.
one_sector_disc make_one_sector_disc() {
    one_sector_disc t;
    t.data = add(t.d, 0, "DATA", "BIN", sf::pattern(40000, 21));
    t.small = add(t.d, 3, "SMALL", "TXT", sf::pattern(900, 22));
    return t;
}

// The value strict stands for a run with neither option, in which a file with an unreadable sector
// is not written at all.
enum class mode { strict, salvage, keep_bad };

void PrintTo(mode m, std::ostream* os) {
    *os << (m == mode::strict ? "strict" : m == mode::salvage ? "-salvage" : "-keepbad");
}

// The options end in a space so that a test can put the source name straight after them; strict
// gives an empty string, which needs none.
const char* option_of(mode m) {
    switch (m) {
    case mode::strict:
        return "";
    case mode::salvage:
        return "-salvage ";
    case mode::keep_bad:
        return "-keepbad ";
    }
    // This is reached only by a value outside the three enumerators, and it then means the same as
    // strict.
    return "";
}

// Combined below from six kinds and three modes, this gives eighteen tests, each with its own
// folder.
class one_damaged_sector : public ::testing::TestWithParam<std::tuple<damage_kind, mode>> {};

// Four runs look at the same image: a conversion, a listing, and a JSON report of each. Their
// results are then compared with fixed expectations and with each other, so that a listing that
// foresees something else than the conversion does is noticed.
TEST_P(one_damaged_sector, MessagesStatusOutputListingAndReportAgree) {
    const auto& [kind, m] = GetParam();
    const one_sector_disc t = make_one_sector_disc();
    peer_dir at;
    const sf::place where = sector_of(t.d, t.data, t.at);
    const std::string src = write_damaged(t.d, at, {{where, &kind}}, kind.imd);
    const std::string opt = option_of(m);
    // Both conditions are needed: with -keepbad a sector that has no address mark or no data is
    // still filled, so those kinds expect the same result in both salvage modes.
    const bool kept = m == mode::keep_bad && kind.data_error();
    // Ranges in messages include their last byte: the sector starts at 19968 and ends at 19968 +
    // 256 - 1 = 20223.
    const std::string range = "bytes 19968-20223";

    const auto conv = quarneld(at, opt + src + " out.dsk");
    const auto listed = quarneld(at, "--list " + opt + src);
    const listing::listing_text l = listing::parse_listing(listed.out);
    // This has to stop the test, because the rows and notes read further down mean nothing if the
    // listing could not be parsed.
    ASSERT_TRUE(l.well_formed) << listed.out;
    // A listing writes no disc, so damage in a file does not change its exit status; the same
    // image gives status 2 when it is converted with a salvage option.
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.err, "");
    const listing::listed* lf = listed_file(l, "0:data.bin");
    ASSERT_NE(lf, nullptr);
    EXPECT_EQ(cpm_get(at, "out.dsk", "3:small.txt"), t.small.data);
    // The report runs write to an output of their own, so out.dsk, which is read back several
    // times, stays as the plain conversion left it. This is also why the warning checked in the
    // report names out.json.dsk.
    const json c = report(at, opt + src + " out.json.dsk");
    const json lj = report(at, "--list " + opt + src);

    if (m == mode::strict) {
        // As always: the file fails, the status is 0, the file is not on the output.
        EXPECT_EQ(conv.status, 0);
        EXPECT_EQ(conv.err, "Failed to convert file: <0>DATA    .BIN (" + kind.text + ")\n");
        EXPECT_EQ(cpm_get(at, "out.dsk", "0:data.bin"), std::nullopt);
        EXPECT_FALSE(lf->bytes.has_value());
        // The number in the note is what a salvage run would still read: 40000 - 256 = 39744
        // bytes.
        EXPECT_EQ(lf->notes, "fails: unreadable sector (" + kind.text +
                                 "); -salvage keeps 39744 of 40000 bytes");
        // The byte total counts only what will reach the output, so the failing 40000-byte file
        // adds nothing and SMALL's 900 bytes remain.
        EXPECT_EQ(l.summary, "2 files, 900 bytes, 1 will fail");
        EXPECT_EQ(c["files"][0]["result"], "fails");
        EXPECT_EQ(c["files"][0]["error"], kind.text);
        // A file that fails has null here, while a whole file has an empty array and a salvaged
        // one a list of runs, so a reader of the report can tell the three apart.
        EXPECT_TRUE(c["files"][0]["damage"].is_null());
        EXPECT_EQ(c["files"], lj["files"]);
        EXPECT_EQ(c["status"], 0);
        EXPECT_EQ(c["output"]["written"], true);
        // A file that was refused counts as failed, not as damaged; the damaged count is for files
        // that were written with some bytes unreadable.
        EXPECT_EQ(c["summary"]["damaged"], 0);
        return;
    }

    // Salvaged, a weak sector is named as one.
    const std::string shown = kind.weak ? kind.text + ", weak: copies differ" : kind.text;
    // Salvaged: status 2, one line for the run and the run's warning after it.
    EXPECT_EQ(conv.status, 2);
    EXPECT_EQ(conv.err, "Damaged file: <0>DATA    .BIN: " + range +
                            (kept ? " kept as read (" : " filled (") + shown +
                            ")\n"
                            "Warning: out.dsk: 1 file damaged, 256 bytes unreadable.\n");
    // Salvage writes the file at its full length, so it must be on the disc; the comparisons below
    // read through the optional and need it to hold a value.
    const auto got = cpm_get(at, "out.dsk", "0:data.bin");
    ASSERT_TRUE(got.has_value());
    if (!kept) {
        EXPECT_EQ(*got, patched(t.data.data, t.at, bad_sector_fill(sector)));
    } else if (!kind.weak) {
        // The fixture's data error leaves the right bytes in the sector, so keeping them as read
        // gives back the whole original file although it is reported as damaged.
        EXPECT_EQ(*got, t.data.data) << "the bytes as stored";
    } else {
        // Which of the two stored copies a read returns is not fixed, so either is accepted. The
        // second is worked out from the first and put at the same offset; a mixture of the two, or
        // the fill, would fail.
        const bytes first(t.data.data.begin() + t.at, t.data.data.begin() + t.at + sector);
        const sf::sector_bytes second = damaged::weak_copy(first);
        EXPECT_TRUE(*got == t.data.data ||
                    *got == patched(t.data.data, t.at, bytes(second.begin(), second.end())))
            << "the weak sector is neither stored copy";
    }

    // The listing: the full length, the note, the summary.
    EXPECT_EQ(lf->bytes, 40000u);
    // The listing foresees the full length with the damage set against it, and its note uses the
    // same text as the conversion's message, with the weak suffix where it applies.
    EXPECT_EQ(lf->notes, "damaged: 256 of 40000 bytes unreadable (" + shown + ")");
    EXPECT_EQ(l.summary, "2 files, 40900 bytes, 1 damaged (256 bytes unreadable)");

    // The report, from the conversion and from the listing alike.
    for (const json* j : {&c, &lj}) {
        // The checks in this loop hold for the conversion's report and for the listing's, which is
        // how the two are shown to agree on the damage even where the digests may not be compared.
        const json& f = (*j)["files"][0];
        EXPECT_EQ(f["result"], "damaged");
        EXPECT_EQ(f["bytes"], 40000);
        EXPECT_TRUE(f["error"].is_null());
        // The nested braces matter here: a list made only of name and value pairs becomes an
        // object, so json::array is spelled out where a list with one element is meant. The run
        // has one sector, named by its place on the disc and not by its offset in the file.
        const json want = json::array({{{"offset", t.at},
                                        {"length", 256},
                                        {"data", kept ? "kept" : "filled"},
                                        {"error", shown},
                                        {"code", kind.code},
                                        {"weak", kind.weak},
                                        {"sectors", json::array({{{"cylinder", where.cylinder},
                                                                  {"head", 0},
                                                                  {"sector", where.sector}}})}}});
        EXPECT_EQ(f["damage"], want);
        EXPECT_EQ((*j)["summary"]["damaged"], 1);
        EXPECT_EQ((*j)["summary"]["unreadable_bytes"], 256);
        EXPECT_EQ((*j)["summary"]["bytes"], 40900);
        EXPECT_EQ((*j)["directory_damage"], json::array());
        EXPECT_EQ((*j)["files"][1]["result"], "ok");
        EXPECT_EQ((*j)["files"][1]["damage"], json::array());
    }
    // The two reports differ in status for the same damage: the conversion wrote a disc that is
    // not whole, while the listing did what it was asked.
    EXPECT_EQ(c["status"], 2);
    EXPECT_EQ(lj["status"], 0);
    EXPECT_EQ(c["output"]["written"], true);
    EXPECT_EQ(c["warnings"],
              json::array({"Warning: out.json.dsk: 1 file damaged, 256 bytes unreadable."}));
    // The line about the damaged file is the single message. The run's warning is held in its own
    // list, so a reader who counts messages does not count it twice.
    EXPECT_EQ(c["messages"].size(), 1u);
    // The digest is of the bytes the output holds; a weak sector may read otherwise next time.
    if (!kind.weak) {
        // This compares all fields of all files, the digests among them, so it can only be asked
        // of kinds that read the same each time.
        EXPECT_EQ(c["files"], lj["files"]);
        testutil::write_file(at.file("got.bin"), *got);
        // sha1sum prints the digest as 40 hexadecimal digits and then the file name, so the first
        // 40 characters are the part to compare.
        EXPECT_EQ(c["files"][0]["sha1"], at.run("sha1sum got.bin").out.substr(0, 40));
    }
}

INSTANTIATE_TEST_SUITE_P(kinds, one_damaged_sector,
                         ::testing::Combine(::testing::ValuesIn(all_kinds),
                                            ::testing::Values(mode::strict, mode::salvage,
                                                              mode::keep_bad)),
                         [](const auto& pi) {
                             // The mode's printed form cannot serve here, because a test name may
                             // not contain a hyphen; the suffixes are spelled out for that reason.
                             const mode m = std::get<1>(pi.param);
                             return std::get<0>(pi.param).name + (m == mode::strict ? "_strict"
                                                                  : m == mode::salvage
                                                                      ? "_salvage"
                                                                      : "_keepbad");
                         });

// ---------------------------------------------------------------------------------------
// Runs: which damaged sectors share a line.

struct run_case {
    const char* what;
    const char* options;
    // The offsets count from the start of the source file. With a translated header they differ
    // from the offsets in the messages, which belong to the output file.
    std::vector<std::pair<uint32_t, const damage_kind*>> damage; // file offsets, in any order
    // Each string is the part after the file's name; the test puts the common prefix and the
    // newline around it.
    std::vector<std::string> lines;                              // the Damaged file lines
    std::string note;                                            // the listing's note
};

// Each case damages one file of 40000 bytes and checks the messages, the bytes on the output, the
// report's runs and the listing's note against one row of the table.
TEST(DamagedRuns, AdjacentSectorsWithTheSameTreatmentAndTextShareALine) {
    // Sectors share a line only if they are adjacent in the file, are treated alike and have the
    // same text; an extent's end does not split a run. In the -xlt case a 128-byte header replaces
    // 7 source bytes, so offsets move by 121: source offset 1024 becomes 1145, and 39936 becomes
    // 40057, with the file ending at byte 40120.
    const std::vector<run_case> cases{
        {"two adjacent sectors of one kind",
         "-salvage",
         {{1280, &crc_error}, {1024, &crc_error}},
         {"bytes 1024-1535 filled (Data error.)"},
         "damaged: 512 of 40000 bytes unreadable (Data error.)"},
        {"across an extent's end, in file order",
         "-salvage",
         {{extent, &no_address_mark}, {extent - sector, &no_address_mark}},
         {"bytes 16128-16639 filled (Missing address mark.)"},
         "damaged: 512 of 40000 bytes unreadable (Missing address mark.)"},
        {"adjacent, but another text",
         "-salvage",
         {{1024, &crc_error}, {1280, &no_address_mark}, {1536, &crc_error}},
         {"bytes 1024-1279 filled (Data error.)", "bytes 1280-1535 filled (Missing address mark.)",
          "bytes 1536-1791 filled (Data error.)"},
         "damaged: 768 of 40000 bytes unreadable (Data error.; Missing address mark.)"},
        {"one text, a good sector between",
         "-salvage",
         {{0, &crc_error}, {512, &crc_error}},
         {"bytes 0-255 filled (Data error.)", "bytes 512-767 filled (Data error.)"},
         "damaged: 512 of 40000 bytes unreadable (Data error.)"},
        {"kept and filled side by side",
         "-keepbad",
         {{2048, &crc_error}, {2304, &weak}, {2560, &missing_id}},
         {"bytes 2048-2303 kept as read (Data error.)",
          "bytes 2304-2559 kept as read (Data error., weak: copies differ)",
          "bytes 2560-2815 filled (Missing address mark.)"},
         "damaged: 768 of 40000 bytes unreadable (Data error.; Data error., weak: copies differ; "
         "Missing address mark.)"},
        {"after a translated header: offsets of the output file",
         "-salvage -xlt",
         {{1024, &crc_error}, {39936, &crc_error}},
         {"bytes 1145-1400 filled (Data error.)", "bytes 40057-40120 filled (Data error.)"},
         "damaged: 320 of 40121 bytes unreadable (Data error.); PLUS3DOS header (type 0)"},
    };
    for (const run_case& rc : cases) {
        SCOPED_TRACE(rc.what);
        sf::disc d = sf::make_disc(sf::layout::standard);
        bytes data = sf::pattern(40000, 31);
        data[0] = 0; // a type 0 header, for -xlt
        const placed_file f = add(d, 2, "RUNS", "DAT", data);
        std::vector<hit> hits;
        // The hits go to the image in the table's order, which in the first case is backwards, so
        // the expected lines also show that messages follow the file's order.
        for (const auto& [offset, kind] : rc.damage) {
            hits.push_back({sector_of(d, f, offset), kind});
        }
        peer_dir at;
        // The format is fixed to EDSK here, so a row added to the table can use only the EDSK
        // kinds; write_damaged() fails the test for any other.
        const std::string src = write_damaged(d, at, hits, false);
        const auto conv = quarneld(at, std::string(rc.options) + " " + src + " out.dsk");
        EXPECT_EQ(conv.status, 2);
        std::string want;
        unsigned long unreadable = 0;
        for (const std::string& line : rc.lines) {
            want += "Damaged file: <2>RUNS    .DAT: " + line + "\n";
        }
        for (const auto& [offset, kind] : rc.damage) {
            // The last sector of a file counts only as far as the file reaches: at offset 39936
            // that is 40000 - 39936 = 64 bytes, so the -xlt case expects 256 + 64 = 320 unreadable
            // bytes, not 512.
            unreadable += std::min<uint32_t>(sector, 40000 - offset);
        }
        want += "Warning: out.dsk: 1 file damaged, " + std::to_string(unreadable) +
                " bytes unreadable.\n";
        EXPECT_EQ(conv.err, want);

        // Every run the messages name is exactly where the fill is in the output, and the
        // report's runs are the same, with one sector record for each sector.
        const json j = report(at, std::string(rc.options) + " " + src + " out2.dsk");
        const auto got = cpm_get(at, "out.dsk", "2:runs.dat");
        ASSERT_TRUE(got.has_value());
        const json& runs = j["files"][0]["damage"];
        // The test has to stop if the number of runs is wrong, since the loop below would
        // otherwise check too few of them, or none, without a sign of it.
        ASSERT_EQ(runs.size(), rc.lines.size());
        std::size_t sectors = 0;
        for (const json& r : runs) {
            const std::size_t off = r["offset"];
            const std::size_t len = r["length"];
            sectors += r["sectors"].size();
            // Only filled runs have known bytes to compare. A run that was kept holds whatever the
            // sector delivered, which the tests of single sectors check.
            if (r["data"] == "filled") {
                // The whole run is compared with one fill of its length, so a run of two sectors
                // has to match a 512-byte fill across the sector boundary. The temporary vector
                // lives until the end of the full expression, so its iterator is valid for the
                // comparison.
                EXPECT_TRUE(std::equal(got->begin() + static_cast<std::ptrdiff_t>(off),
                                       got->begin() + static_cast<std::ptrdiff_t>(off + len),
                                       bad_sector_fill(len).begin()))
                    << off;
            }
        }
        // A run may join several sectors, but each damaged sector has to appear in exactly one
        // sector list: the first case has one run with two records.
        EXPECT_EQ(sectors, rc.damage.size());

        const auto listed = quarneld(at, std::string("--list ") + rc.options + " " + src);
        const listing::listing_text l = listing::parse_listing(listed.out);
        ASSERT_EQ(l.files.size(), 1u) << listed.out;
        EXPECT_EQ(l.files[0].notes, rc.note);
    }
}

// ---------------------------------------------------------------------------------------
// -xlt with a damaged header.

TEST(DamagedHeader, IsNotTranslatedAndTheFileGoesAcrossAsItStands) {
    // Translation with -xlt depends on the first bytes of a file, so the fixture spoils just
    // those. One file's header can be kept as read, the other's has no data to keep, and neither
    // may be translated.
    sf::disc d = sf::make_disc(sf::layout::standard);
    bytes prog = sf::pattern(3000, 41);
    prog[0] = 0; // a type 0 header: a translation would replace bytes 0-6
    const placed_file f = add(d, 0, "PROG", "BAS", prog);
    bytes code = sf::pattern(700, 42);
    code[0] = 3;
    const placed_file g = add(d, 0, "CODE", "BIN", code);
    peer_dir at;
    // The header's sector of each: one that reads with a data error, one that does not read.
    const std::string src = write_damaged(
        d, at, {{sector_of(d, f, 0), &crc_error}, {sector_of(d, g, 0), &missing_id}}, false);

    for (const char* opt : {"-salvage", "-keepbad"}) {
        SCOPED_TRACE(opt);
        // The option affects only PROG, whose sector has a data error; the header sector of CODE
        // does not read at all and is filled in both passes.
        const bool keep = std::string_view(opt) == "-keepbad";
        const auto conv = quarneld(at, std::string("-xlt ") + opt + " " + src + " out.dsk");
        EXPECT_EQ(conv.status, 2);
        EXPECT_EQ(conv.err,
                  std::string("Damaged file: <0>PROG    .BAS: bytes 0-255 ") +
                      (keep ? "kept as read" : "filled") +
                      " (Data error.)\n"
                      "Damaged file: <0>CODE    .BIN: bytes 0-255 filled (Missing address "
                      "mark.)\n"
                      "Warning: out.dsk: 2 files damaged, 512 bytes unreadable.\n");
        // Untranslated: the stored bytes (even a header that reads as type 0 with -keepbad)
        // or the fill, and the rest of the file as it is.
        EXPECT_EQ(cpm_get(at, "out.dsk", "0:prog.bas"),
                  keep ? prog : patched(prog, 0, bad_sector_fill(sector)));
        // The fill covers one whole sector, so the output has the full 700 bytes, with the last
        // 444 of them unchanged.
        EXPECT_EQ(cpm_get(at, "out.dsk", "0:code.bin"), patched(code, 0, bad_sector_fill(sector)));

        const auto listed = quarneld(at, std::string("--list -xlt ") + opt + " " + src);
        const listing::listing_text l = listing::parse_listing(listed.out);
        ASSERT_EQ(l.files.size(), 2u) << listed.out;
        // The length is still that of the source. A translated header would have changed it, so
        // this also shows that the listing foresees no translation.
        EXPECT_EQ(l.files[0].bytes, 3000u);
        EXPECT_EQ(l.files[0].notes,
                  "damaged: 256 of 3000 bytes unreadable (Data error.); unchanged: header "
                  "unreadable");
        EXPECT_EQ(l.files[1].notes, "damaged: 256 of 700 bytes unreadable (Missing address "
                                    "mark.); unchanged: header unreadable");
        const json j = report(at, std::string("-xlt ") + opt + " " + src + " out2.dsk");
        // A script learns from this field why a file asked for with -xlt went across untranslated;
        // the reason is the same words as in the listing's note.
        EXPECT_EQ(j["files"][0]["header"],
                  json({{"kind", "unchanged"}, {"reason", "header unreadable"}}));
    }

    // Without -salvage both fail, and the listing says what -salvage would keep.
    const auto strict = quarneld(at, "-xlt " + src + " out3.dsk");
    // A strict conversion ends with status 0 even though both files fail, so the messages are the
    // only sign of it at this level.
    EXPECT_EQ(strict.status, 0);
    EXPECT_EQ(strict.err, "Failed to convert file: <0>PROG    .BAS (Data error.)\n"
                          "Failed to convert file: <0>CODE    .BIN (Missing address mark.)\n");
    const auto listed = quarneld(at, "--list -xlt " + src);
    const listing::listing_text l = listing::parse_listing(listed.out);
    ASSERT_EQ(l.files.size(), 2u) << listed.out;
    // One of the 3000 bytes' sectors is lost, which leaves 3000 - 256 = 2744.
    EXPECT_EQ(l.files[0].notes,
              "fails: unreadable sector (Data error.); -salvage keeps 2744 of 3000 bytes");
}

// ---------------------------------------------------------------------------------------
// The directory.

// Thirty small files in entries 0 to 29 and a file of three extents, whose second extent's
// entry lies in directory sector 2 (entries 16 to 23) and its others outside it.
struct dir_disc {
    sf::disc d = sf::make_disc(sf::layout::standard);
    std::vector<placed_file> files; // F0 to F29; F20's entry moved to slot 31
    placed_file big;
};

// The entries are arranged so that one bad directory sector does two different things: F16 to F19
// and F21 to F23 vanish whole, while BIG loses only its middle extent and F20, moved out of the
// way, survives.
dir_disc make_dir_disc() {
    dir_disc t;
    for (int i = 0; i < 30; ++i) {
        // The lengths and patterns differ from file to file, so a file that came out under
        // another's name would not pass the comparison.
        t.files.push_back(
            add(t.d, 0, ("F" + std::to_string(i)).c_str(), "TXT",
                sf::pattern(100 + static_cast<std::size_t>(i), 500 + static_cast<uint32_t>(i))));
    }
    t.big = add(t.d, 1, "BIG", "DAT", sf::pattern(40000, 600));
    // The thirty small files take one entry each, so BIG has entries 30, 31 and 32; the swap below
    // depends on its second extent being at 31.
    EXPECT_EQ(t.big.first, 30);
    // F20's entry is saved first, because the next step overwrites slot 20 with BIG's second
    // entry. Slot 31 is then free to take the saved copy, and set_entry() reports success as 0.
    const sf::entry_bytes f20 = sf::get_entry(t.d, 20);
    EXPECT_EQ(sf::set_entry(t.d, 20, sf::get_entry(t.d, 31)), 0);
    EXPECT_EQ(sf::set_entry(t.d, 31, f20), 0);
    // The record has to follow the move: the tests decide from this slot number whether a file's
    // entry was in the damaged sector.
    t.files[20].first = 31;
    return t;
}

TEST(DamagedDirectory, SectorTakenAsUnusedOrKeptAsRead) {
    const dir_disc t = make_dir_disc();
    // A directory sector holds eight entries, so index 2 covers entries 16 to 23.
    const sf::place where = sf::dir_place(t.d.lay, 2);
    for (const damage_kind* kind : {&crc_error, &imd_unreadable}) {
        SCOPED_TRACE(kind->name);
        peer_dir at;
        const std::string src = write_damaged(t.d, at, {{where, kind}}, kind->imd);

        // Without -salvage the disc is refused, as it always was.
        const auto strict = quarneld(at, src + " out.dsk");
        // A bad directory sector stops a strict run before any output is made. This differs from a
        // bad sector in a file, which costs only that file and leaves the status at 0.
        EXPECT_EQ(strict.status, 1);
        EXPECT_EQ(strict.err, "Can't open " + src + ": " + kind->text + "\n");
        EXPECT_FALSE(fs::exists(at.file("out.dsk")));

        for (const char* opt : {"-salvage", "-keepbad"}) {
            SCOPED_TRACE(opt);
            const bool kept = std::string_view(opt) == "-keepbad" && kind->data_error();
            const std::string line = std::string("Damaged directory: entries 16-23 ") +
                                     (kept ? "kept as read" : "taken as unused") + " (" +
                                     kind->text + ")\n";
            const std::string big_line = "Damaged file: <1>BIG     .DAT: bytes 16384-32767 filled "
                                         "(directory entry lost)\n";
            const auto conv = quarneld(at, std::string(opt) + " " + src + " out.dsk");
            EXPECT_EQ(conv.status, 2);
            // When the entries are kept, no file is damaged, so neither the line for BIG nor the
            // warning appears; the status is 2 all the same, because the directory did not read
            // cleanly.
            EXPECT_EQ(conv.err,
                      kept ? line
                           : line + big_line +
                                 "Warning: out.dsk: 1 file damaged, 16384 bytes unreadable.\n");
            for (int i = 0; i < 30; ++i) {
                const placed_file& f = t.files[static_cast<std::size_t>(i)];
                const std::string name = "0:f" + std::to_string(i) + ".txt";
                // Slot numbers decide, not file numbers: F20 is in slot 31 and has to be present.
                const bool lost = !kept && f.first >= 16 && f.first <= 23;
                EXPECT_EQ(cpm_get(at, "out.dsk", name.c_str()),
                          lost ? std::nullopt : std::optional<bytes>(f.data))
                    << name;
            }
            // The file that lost its second extent's entry has the fill in its place.
            const bytes gap_filled = patched(t.big.data, extent, bad_sector_fill(extent));
            EXPECT_EQ(cpm_get(at, "out.dsk", "1:big.dat"), kept ? t.big.data : gap_filled);

            // The listing says the same on standard error, and lists what is left.
            const auto listed = quarneld(at, std::string("--list ") + opt + " " + src);
            EXPECT_EQ(listed.status, 0);
            // The listing puts only the directory's line on standard error; BIG's loss is shown in
            // its row's note, so big_line is not expected here.
            EXPECT_EQ(listed.err, line);
            const listing::listing_text l = listing::parse_listing(listed.out);
            ASSERT_TRUE(l.well_formed) << listed.out;
            // The disc has 31 files. Seven of the eight entries in the lost sector belong to small
            // files, which leaves 24; the eighth is BIG's, which is still listed.
            EXPECT_EQ(l.files.size(), kept ? 31u : 24u);
            const listing::listed* big = listed_file(l, "1:big.dat");
            ASSERT_NE(big, nullptr);
            EXPECT_EQ(big->bytes, 40000u);
            EXPECT_EQ(big->notes, kept ? "" : "damaged: directory entry lost");

            const json j = report(at, std::string(opt) + " " + src + " out2.dsk");
            // The record names entries as well as the place on the disc, so a reader can find both
            // the files concerned and the sector itself. The directory is on cylinder 4, as in the
            // map test below.
            EXPECT_EQ(j["directory_damage"], json::array({{{"first_entry", 16},
                                                           {"last_entry", 23},
                                                           {"data", kept ? "kept" : "unused"},
                                                           {"error", kind->text},
                                                           {"code", kind->code},
                                                           {"weak", false},
                                                           {"cylinder", 4},
                                                           {"sector", where.sector}}}));
            EXPECT_EQ(j["status"], 2);
            // Messages are stored in the report without their newline, so the last character of
            // each expected line is cut off.
            json messages = json::array({line.substr(0, line.size() - 1)});
            if (!kept) {
                messages.push_back(big_line.substr(0, big_line.size() - 1));
            }
            EXPECT_EQ(j["messages"], messages);
            // Lost files are not counted, since nothing on the disc names them any more; the one
            // damaged file is BIG, and only when the entries are not kept.
            EXPECT_EQ(j["summary"]["damaged"], kept ? 0 : 1);
        }
    }
}

// A weak directory sector (two stored copies that differ) is taken as unused even with
// -keepbad: its entries change from read to read, and acting on one copy made garbage entries.
TEST(DamagedDirectory, WeakSectorIsTakenAsUnusedEvenWithKeepbad) {
    const dir_disc t = make_dir_disc();
    const sf::place where = sf::dir_place(t.d.lay, 2);
    peer_dir at;
    const std::string src = write_damaged(t.d, at, {{where, &weak}}, false);
    const std::string line = "Damaged directory: entries 16-23 taken as unused (Data error., weak: "
                             "copies differ)";
    for (const char* opt : {"-salvage", "-keepbad"}) {
        SCOPED_TRACE(opt);
        const auto conv = quarneld(at, std::string(opt) + " " + src + " out.dsk");
        EXPECT_EQ(conv.status, 2);
        // Only the first line is compared here, since the lines about BIG that follow are covered
        // by the test above.
        EXPECT_EQ(testutil::lines_of(conv.err).at(0), line);
        // Nothing of the weak sector's entries reaches the output: not a name from either copy.
        const auto listed = at.run("cpmls -f quarneld-default -T dsk out.dsk");
        for (int i = 0; i < 30; ++i) {
            const int slot = t.files[static_cast<std::size_t>(i)].first;
            const bool lost = slot >= 16 && slot <= 23;
            // The search includes the dot and the type, so "f1.txt" is not found inside "f15.txt".
            // The comparison works in both directions: a lost name must be absent and a surviving
            // one present.
            EXPECT_EQ(listed.out.find("f" + std::to_string(i) + ".txt") == std::string::npos, lost)
                << i;
        }
        // F15 is in the last slot before the damaged sector. Finding it shows that the command
        // really listed the disc, which the checks for absent names could not.
        EXPECT_NE(listed.out.find("f15.txt"), std::string::npos) << listed.out;
        EXPECT_EQ(listed.out.find("<"), std::string::npos) << listed.out;
        EXPECT_EQ(at.fsck(at.file("out.dsk"), "quarneld-default"), "");

        const json j = report(at, std::string(opt) + " " + src + " out2.dsk");
        ASSERT_EQ(j["directory_damage"].size(), 1u);
        EXPECT_EQ(j["directory_damage"][0]["data"], "unused");
        EXPECT_EQ(j["directory_damage"][0]["weak"], true);
        EXPECT_EQ(j["directory_damage"][0]["error"], "Data error., weak: copies differ");
        EXPECT_EQ(j["directory_damage"][0]["code"], DSK_ERR_DATAERR);
    }
}

// Sixteen sectors of eight entries are the whole directory of 128. The first image makes them all
// fail alike, so one line covers them; the second alternates two kinds, so no two neighbours can
// be joined.
TEST(DamagedDirectory, AdjacentSectorsOfOneKindShareALine) {
    const dir_disc t = make_dir_disc();
    peer_dir at;
    std::vector<hit> all_missing;
    std::vector<hit> alternating;
    for (int i = 0; i < 16; ++i) {
        all_missing.push_back({sf::dir_place(t.d.lay, i), &missing_id});
        alternating.push_back({sf::dir_place(t.d.lay, i), i % 2 == 0 ? &crc_error : &missing_id});
    }
    const std::string src = write_damaged(t.d, at, all_missing, false);
    const auto conv = quarneld(at, "-salvage " + src + " out.dsk");
    EXPECT_EQ(conv.status, 2);
    EXPECT_EQ(conv.err,
              "Damaged directory: entries 0-127 taken as unused (Missing address mark.)\n");
    EXPECT_EQ(at.run("cpmls -f quarneld-default -T dsk out.dsk").out, "");
    // Joining is for the messages only: the report keeps one record for each sector, each with its
    // own place on the disc.
    EXPECT_EQ(report(at, "-salvage " + src + " out2.dsk")["directory_damage"].size(), 16u);

    // Sectors of two kinds in turn: one line each, kept or not as each reads.
    write_damaged(t.d, at, alternating, false);
    // `src` still names the right file, because the image just written is EDSK as well and
    // replaced the first one under the same name.
    const auto keep = quarneld(at, "-keepbad " + src + " out.dsk");
    EXPECT_EQ(keep.status, 2);
    const std::vector<std::string> lines = testutil::lines_of(keep.err);
    // Sixteen lines are for the directory sectors and one is the warning about BIG's extents; the
    // count is asserted because the lines are then read by index.
    ASSERT_EQ(lines.size(), 17u) << keep.err;
    EXPECT_EQ(lines[0], "Damaged directory: entries 0-7 kept as read (Data error.)");
    EXPECT_EQ(lines[1], "Damaged directory: entries 8-15 taken as unused (Missing address mark.)");
    EXPECT_EQ(lines[15],
              "Damaged directory: entries 120-127 taken as unused (Missing address mark.)");
    // BIG.DAT's first entry (30) was lost, its later two (20 and 32) kept.
    EXPECT_EQ(lines[16],
              "Warning: " + src + ": 2 later extents without a first one were not copied.");
    // The kept sectors' files are there: entries 0-7 (F0 to F7).
    EXPECT_EQ(cpm_get(at, "out.dsk", "0:f7.txt"), t.files[7].data);
    // F8 has the first entry of the second sector, which does not read, so it is the nearest
    // neighbour of F7 on the other side of the boundary.
    EXPECT_EQ(cpm_get(at, "out.dsk", "0:f8.txt"), std::nullopt);
}

// Damaged directory sectors and the lines that name them: one line for each run of adjacent
// sectors that are treated alike and fail with the same text. A case is one row: the option,
// the damaged sectors (0-15, eight entries each) and their kinds, and the lines.
struct dir_lines_case {
    const char* what;
    const char* option;
    // The first number is the sector's index in the directory: index 3 stands for entries 24 to
    // 31. The first element also chooses the image format, so one case cannot mix EDSK and IMD
    // kinds.
    std::vector<std::pair<int, const damage_kind*>> sectors;
    std::vector<std::string> lines; // after "Damaged directory: "
};

TEST(DamagedDirectory, EachRunOfSectorsGivesOneLine) {
    // The rows vary one condition at a time: distance, text, and treatment. The last two show
    // sectors that -keepbad does not keep, for two different reasons: copies that differ, and no
    // data at all.
    const std::vector<dir_lines_case> cases{
        {"two sectors of one kind apart (entries 8-15 and 24-31): a line each",
         "-salvage",
         {{1, &crc_error}, {3, &crc_error}},
         {"entries 8-15 taken as unused (Data error.)",
          "entries 24-31 taken as unused (Data error.)"}},
        {"two adjacent sectors of one kind: one line",
         "-salvage",
         {{1, &crc_error}, {2, &crc_error}},
         {"entries 8-23 taken as unused (Data error.)"}},
        {"adjacent, another text: a line each",
         "-salvage",
         {{1, &crc_error}, {2, &no_address_mark}},
         {"entries 8-15 taken as unused (Data error.)",
          "entries 16-23 taken as unused (Missing address mark.)"}},
        {"adjacent, one kept and one not: a line each",
         "-keepbad",
         {{1, &crc_error}, {2, &missing_id}},
         {"entries 8-15 kept as read (Data error.)",
          "entries 16-23 taken as unused (Missing address mark.)"}},
        {"a weak sector is taken as unused even with -keepbad",
         "-keepbad",
         {{2, &weak}},
         {"entries 16-23 taken as unused (Data error., weak: copies differ)"}},
        {"a sector without data is taken as unused even with -keepbad",
         "-keepbad",
         {{2, &imd_unreadable}},
         {"entries 16-23 taken as unused (No data.)"}},
    };
    // One disc serves all cases, since write_damaged() takes it as const and puts the faults only
    // in the image it writes; each case has a new folder.
    const dir_disc t = make_dir_disc();
    for (const dir_lines_case& c : cases) {
        SCOPED_TRACE(c.what);
        peer_dir at;
        std::vector<hit> hits;
        for (const auto& [index, kind] : c.sectors) {
            hits.push_back({sf::dir_place(t.d.lay, index), kind});
        }
        const std::string src = write_damaged(t.d, at, hits, c.sectors.front().second->imd);
        const auto conv = quarneld(at, std::string(c.option) + " " + src + " out.dsk");
        EXPECT_EQ(conv.status, 2);
        std::vector<std::string> lines;
        // Lines about BIG and the run's warning change with the case, so only directory lines are
        // collected, with their common prefix cut off to match the table.
        for (const std::string& l : testutil::lines_of(conv.err)) {
            if (l.rfind("Damaged directory: ", 0) == 0) {
                lines.push_back(l.substr(std::string_view("Damaged directory: ").size()));
            }
        }
        EXPECT_EQ(lines, c.lines) << conv.err;
        EXPECT_EQ(
            report(at, std::string(c.option) + " " + src + " out2.dsk")["directory_damage"].size(),
            c.sectors.size());
        // The files of a sector taken as unused are not on the output; every other one is.
        const bool keepbad = std::string_view(c.option) == "-keepbad";
        for (int i = 0; i < 30; ++i) {
            const placed_file& f = t.files[static_cast<std::size_t>(i)];
            bool lost = false;
            for (const auto& [index, kind] : c.sectors) {
                // This is the test's own statement of the rule for a directory: -keepbad is given,
                // the sector has a data error, and its copies agree. It is worked out apart from
                // the expected lines, so the files on the output check the rule a second time.
                const bool kept = keepbad && kind->data_error() && !kind->weak;
                // Dividing a slot by 8 gives its directory sector. F20 in slot 31 belongs to
                // sector 3 and is therefore lost in the first case, while BIG is not among the
                // files checked.
                lost = lost || (f.first / 8 == index && !kept);
            }
            const std::string name = "0:f" + std::to_string(i) + ".txt";
            EXPECT_EQ(cpm_get(at, "out.dsk", name.c_str()),
                      lost ? std::nullopt : std::optional<bytes>(f.data))
                << name;
        }
    }
}

// A file of three extents (40000 bytes) whose later entries are moved into directory sector 1
// (entries 8 to 15), which is damaged: the middle entry alone, or the middle and the last.
struct lost_entries_case {
    std::string name;
    // A slot from 8 to 15 is lost with the damaged sector, and any other survives, so the two
    // numbers alone decide which extents are left.
    int second_slot = 0; // where the second and third entries lie
    int third_slot = 0;
    // With the middle entry lost the file keeps its full length, because the last entry shows
    // where it ends; with both later entries lost only the first extent's bytes can be vouched
    // for.
    uint32_t bytes = 0; // of the output file
    std::string line;   // the damage line on standard error
    json run;           // the JSON damage run
};

void PrintTo(const lost_entries_case& c, std::ostream* os) {
    *os << c.name;
}

class lost_entries : public testing::TestWithParam<lost_entries_case> {};

TEST_P(lost_entries, FileIsCopiedAtItsOwnOffsetsAndSaysSo) {
    const lost_entries_case& c = GetParam();
    sf::disc d = sf::make_disc(sf::layout::standard);
    const placed_file big = add(d, 1, "BIG", "DAT", sf::pattern(40000, 700));
    const placed_file small = add(d, 0, "SMALL", "TXT", sf::pattern(300, 701));
    // The moves below use fixed slots, which is right only if BIG's three entries are 0 to 2;
    // SMALL then has entry 3, outside the damaged sector.
    ASSERT_EQ(big.first, 0);
    sf::entry_bytes unused{};
    unused.fill(sf::user_free);
    // Both entries are copied before their slots are cleared. The old slots must be marked unused,
    // or the file would have the same extents twice and the damaged sector would cost it nothing.
    const sf::entry_bytes second = sf::get_entry(d, 1);
    const sf::entry_bytes third = sf::get_entry(d, 2);
    ASSERT_EQ(sf::set_entry(d, 1, unused), 0);
    ASSERT_EQ(sf::set_entry(d, 2, unused), 0);
    ASSERT_EQ(sf::set_entry(d, c.second_slot, second), 0);
    ASSERT_EQ(sf::set_entry(d, c.third_slot, third), 0);

    peer_dir at;
    const std::string src = write_damaged(d, at, {{sf::dir_place(d.lay, 1), &crc_error}}, false);
    const std::string dir_line = "Damaged directory: entries 8-15 taken as unused (Data error.)";
    const auto conv = quarneld(at, "-salvage " + src + " out.dsk");
    EXPECT_EQ(conv.status, 2);
    // When the end of the file is lost nobody knows how many bytes it had, so the warning counts
    // the file as damaged but 0 bytes as unreadable.
    EXPECT_EQ(conv.err, dir_line + "\n" + c.line + "\n" + "Warning: out.dsk: 1 file damaged, " +
                            (c.bytes > extent ? "16384 bytes" : "0 bytes") + " unreadable.\n");

    // Each surviving extent lands at its own offset; a lost one is the fill.
    bytes want(big.data.begin(), big.data.begin() + c.bytes);
    if (c.bytes > extent) {
        want = patched(want, extent, bad_sector_fill(extent));
    }
    EXPECT_EQ(cpm_get(at, "out.dsk", "1:big.dat"), want);
    EXPECT_EQ(cpm_get(at, "out.dsk", "0:small.txt"), small.data);

    const auto listed = quarneld(at, "--list -salvage " + src);
    EXPECT_EQ(listed.status, 0);
    const listing::listing_text l = listing::parse_listing(listed.out);
    ASSERT_TRUE(l.well_formed) << listed.out;
    const listing::listed* f = listed_file(l, "1:big.dat");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->bytes, c.bytes);
    EXPECT_EQ(f->notes, "damaged: directory entry lost");
    const listing::listed* s = listed_file(l, "0:small.txt");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->notes, "");

    const json j = report(at, "-salvage " + src + " out2.dsk");
    ASSERT_EQ(j["files"].size(), 2u);
    EXPECT_EQ(j["files"][0]["result"], "damaged");
    EXPECT_EQ(j["files"][0]["bytes"], c.bytes);
    // A known gap has a length and is "filled", an unknown tail has a null length and is
    // "missing". Neither names a code or sectors, because the file's own sectors were not what
    // failed.
    EXPECT_EQ(j["files"][0]["damage"], json::array({c.run}));
    EXPECT_EQ(j["files"][1]["result"], "ok");
    EXPECT_EQ(j["status"], 2);
}

// In the first case the entries go to slots 8 and 16, so only the middle one is in the damaged
// sector. In the second they go to 8 and 9 and both are lost.
INSTANTIATE_TEST_SUITE_P(
    DamagedDirectory, lost_entries,
    testing::Values(
        lost_entries_case{"MiddleEntryLost",
                          8,
                          16,
                          40000,
                          "Damaged file: <1>BIG     .DAT: bytes 16384-32767 filled (directory "
                          "entry lost)",
                          {{"offset", 16384},
                           {"length", 16384},
                           {"data", "filled"},
                           {"error", "directory entry lost"},
                           {"code", nullptr},
                           {"weak", false},
                           {"sectors", json::array()}}},
        // Only the full first entry is left: the file is its 16384 bytes, not cut by S1.
        lost_entries_case{"LaterEntriesLost",
                          8,
                          9,
                          extent,
                          "Damaged file: <1>BIG     .DAT: may go on past byte 16384 (directory "
                          "entry lost)",
                          {{"offset", 16384},
                           {"length", nullptr},
                           {"data", "missing"},
                           {"error", "directory entry lost"},
                           {"code", nullptr},
                           {"weak", false},
                           {"sectors", json::array()}}}),
    [](const testing::TestParamInfo<lost_entries_case>& i) { return i.param.name; });

// ---------------------------------------------------------------------------------------
// -map: every sector of the disc, with what it holds and how it read. The expected map is
// worked out here from the fixture's own placement of the files' blocks.

TEST(DiscMap, NamesEverySectorDamageOutsideFilesIncluded) {
    // The four faults cover a reserved track, a free block and both files, so each role is seen
    // with damage. The expected map is drawn from the disc's directory and then compared with the
    // text of the listing.
    sf::disc d = sf::make_disc(sf::layout::standard);
    const placed_file a = add(d, 0, "ALPHA", "TXT", sf::pattern(3000, 51));
    const placed_file b = add(d, 2, "BETA", "BIN", sf::pattern(20000, 52));
    const sf::place boot{1, 3};        // a reserved track
    const sf::place free_block{30, 5}; // a block no file names
    const sf::place in_a = sector_of(d, a, 1024);
    // Offset 17000 is in BETA's second extent, so the map must follow the later directory entry
    // too, not only the first.
    const sf::place in_b = sector_of(d, b, 17000);
    peer_dir at;
    const std::string src = write_damaged(
        d, at, {{boot, &missing_id}, {free_block, &crc_error}, {in_a, &crc_error}, {in_b, &weak}},
        false);

    // The map as the fixture places things.
    std::vector<std::string> want(sf::cylinders, std::string(sf::sectors_per_track, '.'));
    // Cylinders 0 to 3 come before the directory, which fills cylinder 4; the letters of the files
    // are drawn after these.
    for (int cyl = 0; cyl < 4; ++cyl) {
        want[static_cast<std::size_t>(cyl)] = std::string(sf::sectors_per_track, 'r');
    }
    want[4] = std::string(sf::sectors_per_track, 'D');
    for (const auto& [f, letter] : {std::pair{&a, 'A'}, std::pair{&b, 'B'}}) {
        for (int i = f->first; i < sf::dir_entries; ++i) {
            const sf::entry_bytes e = sf::get_entry(d, i);
            // An entry belongs to the file if the user number and the eleven name bytes agree.
            // This finds BETA's second entry without counting extents, and starting at the first
            // entry is enough because the later ones follow it.
            if (e[sf::ent_user] != sf::get_entry(d, f->first)[sf::ent_user] ||
                !std::equal(e.begin() + 1, e.begin() + 12,
                            sf::get_entry(d, f->first).begin() + 1)) {
                continue;
            }
            for (std::size_t k = 0; k < sf::al_slots; ++k) {
                // Unused slots hold 0 and have to be skipped; taken as a block number, a 0 would
                // put the file's letter over the directory.
                if (e[sf::ent_al + k] == 0) {
                    continue;
                }
                for (int s = 0; s < sf::sectors_per_block; ++s) {
                    const sf::place p = sf::block_place(d.lay, e[sf::ent_al + k], s);
                    want[static_cast<std::size_t>(p.cylinder)][static_cast<std::size_t>(p.sector)] =
                        letter;
                }
            }
        }
    }
    // The marks for damage go on last, because they replace the letter of whatever the sector
    // holds. A weak sector has its own mark, so it can be told from one that is plainly
    // unreadable.
    for (const auto& [p, c] : {std::pair{boot, 'X'}, std::pair{free_block, 'X'},
                               std::pair{in_a, 'X'}, std::pair{in_b, 'W'}}) {
        want[static_cast<std::size_t>(p.cylinder)][static_cast<std::size_t>(p.sector)] = c;
    }
    // This checks the test's own drawing: the fault at cylinder 1, sector 3 must be the fourth
    // character of the second row.
    EXPECT_EQ(want[1], "rrrXrrrrrrrrrrrr");
    std::string map_text;
    for (int cyl = 0; cyl < sf::cylinders; ++cyl) {
        char head[16];
        // The two-character width keeps the rows aligned for one-digit and two-digit tracks, and
        // the longest heading, ten characters and the end mark, fits the buffer.
        std::snprintf(head, sizeof head, "Track %2d  ", cyl);
        map_text += head + want[static_cast<std::size_t>(cyl)] + "\n";
    }
    // The count takes in the reserved track and the free block; the two bad sectors inside files
    // are not in it, since those are reported with their files.
    map_text += "Key: A <0>ALPHA   .TXT, B <2>BETA    .BIN\n"
                "Outside files: 2 sectors unreadable.\n";

    for (const char* opt : {"", "-salvage "}) {
        SCOPED_TRACE(opt);
        const auto listed = quarneld(at, std::string("--list -map ") + opt + src);
        EXPECT_EQ(listed.status, 0);
        const std::size_t ignored = listed.out.find("Ignored: ");
        ASSERT_NE(ignored, std::string::npos) << listed.out;
        // The map is everything after the line that begins with "Ignored: ", so the comparison
        // also shows that nothing follows the map.
        EXPECT_EQ(listed.out.substr(listed.out.find('\n', ignored) + 1), map_text);
        // Without -map, no map and no line about it.
        const auto plain = quarneld(at, std::string("--list ") + opt + src);
        // The listing without the option must equal the other one up to the same line, byte for
        // byte, so -map only adds to the end.
        EXPECT_EQ(plain.out, listed.out.substr(0, listed.out.find('\n', ignored) + 1));

        // A conversion prints no map, only the count, after the source checks.
        const auto plain_conv = quarneld(at, std::string(opt) + src + " out.dsk");
        // This copy is taken before the next conversion, which writes out.dsk again. In the strict
        // pass ALPHA fails and both results are empty; in the salvage pass both hold the same
        // filled file.
        const auto plain_alpha = cpm_get(at, "out.dsk", "0:alpha.txt");
        const auto conv = quarneld(at, std::string("-map ") + opt + src + " out.dsk");
        EXPECT_EQ(conv.status, plain_conv.status);
        // The count comes before the lines about files, and the rest of standard error is
        // unchanged; the status is that of the run without -map.
        EXPECT_EQ(conv.err, "Outside files: 2 sectors unreadable.\n" + plain_conv.err);
        EXPECT_EQ(plain_conv.err.find("Outside"), std::string::npos);
        EXPECT_EQ(cpm_get(at, "out.dsk", "0:alpha.txt"), plain_alpha);
    }

    // The report's sectors: 640, by cylinder and physical sector, in both runs.
    for (const char* run : {"--list -map -salvage ", "-map -salvage "}) {
        SCOPED_TRACE(run);
        const json j =
            report(at, run + src + (std::string(run).starts_with("--list") ? "" : " out3.dsk"));
        const json& s = j["sectors"];
        // Forty cylinders of sixteen sectors make 640 records. The number is asserted because the
        // records are then found by position.
        ASSERT_EQ(s.size(), 640u);
        const auto at_place = [&](const sf::place& p) {
            // The position is cylinder times 16 plus sector, so the fault at cylinder 1, sector 3
            // is record 19.
            return s[static_cast<std::size_t>(p.cylinder * 16 + p.sector)];
        };
        EXPECT_EQ(at_place(boot), json({{"cylinder", 1},
                                        {"sector", 3},
                                        {"role", "reserved"},
                                        {"file", nullptr},
                                        {"status", "damaged"},
                                        {"error", "Missing address mark."},
                                        {"code", DSK_ERR_NOADDR}}));
        EXPECT_EQ(at_place(free_block)["role"], "free");
        EXPECT_EQ(at_place(free_block)["status"], "damaged");
        EXPECT_EQ(at_place(free_block)["code"], DSK_ERR_DATAERR);
        EXPECT_EQ(at_place(in_a)["role"], "file");
        // The value is an index into the report's list of files, 0 for ALPHA and 1 for BETA, and
        // the sector keeps its role and its file although it is damaged.
        EXPECT_EQ(at_place(in_a)["file"], 0);
        EXPECT_EQ(at_place(in_b)["file"], 1);
        EXPECT_EQ(at_place(in_b)["status"], "weak");
        EXPECT_EQ(at_place(in_b)["error"], "Data error., weak: copies differ");
        EXPECT_EQ(at_place({4, 0}), json({{"cylinder", 4},
                                          {"sector", 0},
                                          {"role", "directory"},
                                          {"file", nullptr},
                                          {"status", "ok"},
                                          {"error", nullptr},
                                          {"code", 0}}));
        int in_files = 0;
        for (const json& e : s) {
            in_files += e["role"] == "file" ? 1 : 0;
        }
        // Whole blocks count, not bytes: 3000 bytes take 3 blocks and 20000 take 20. That is 92
        // sectors, the damaged ones and the unused ends of the last blocks included.
        EXPECT_EQ(in_files, (3 + 20) * 4); // 3K and 20K: 23 blocks
    }
    EXPECT_FALSE(report(at, "--list " + src).contains("sectors"));
}

// ---------------------------------------------------------------------------------------
// DSK and EDSK images whose headers list more than the file holds: refused before LibDsk
// opens them, in every mode, with LibDsk's own text for a corrupt image.

struct corrupt_case {
    const char* what;
    bool edsk;
    // The function changes a valid image in place, and each case spoils one header field, so a
    // refusal can be traced to that field.
    std::function<void(bytes&)> patch;
};

// Where track `t` of a file whose tracks are all `size` bytes begins.
std::size_t track_at(std::size_t t, std::size_t size) {
    // This holds only if all tracks have one size, as in the images written here. It has to be
    // used before a patch changes the size fields it is worked out from.
    return cpcemu::info_block + t * size;
}

std::size_t dsk_track_size(const bytes& f) {
    // The size is stored as two bytes, low byte first.
    return f[cpcemu::dsk_track_size_at] | (f[cpcemu::dsk_track_size_at + 1] << 8);
}

std::size_t edsk_track_size(const bytes& f, std::size_t t) {
    // An EDSK file keeps one byte for each track, counted in units, where a DSK file has a single
    // size for all tracks.
    return f[cpcemu::edsk_track_sizes_at + t] * cpcemu::edsk_size_unit;
}

// The first sector entry's stored length, in track t of an EDSK file of equal tracks.
void set_edsk_length(bytes& f, std::size_t t, uint16_t length) {
    // Track 0's size stands for all tracks here, and the field wanted belongs to the first entry
    // of the track's sector list. The length is then stored low byte first, so 0x1100 is written
    // as 0x00, 0x11.
    const std::size_t at =
        track_at(t, edsk_track_size(f, 0)) + cpcemu::sector_info_at + cpcemu::sector_info_length;
    f[at] = static_cast<uint8_t>(length);
    f[at + 1] = static_cast<uint8_t>(length >> 8);
}

// Every case starts from an image that converts, changes one field, and then expects the same
// refusal from conversions and listings, with and without the salvage options and a named type.
TEST(CorruptContainer, HeadersThatOverrunTheFileAreRefusedInEveryMode) {
    const std::vector<corrupt_case> cases{
        {"EDSK: a sector's stored length runs past its track", true,
         [](bytes& f) { set_edsk_length(f, 4, 0x1100); }},
        {"EDSK: the last track's size runs past the file", true,
         [](bytes& f) { f[cpcemu::edsk_track_sizes_at + 39] = 0x12; }},
        {"EDSK: a track lists more sectors than its header holds", true,
         [](bytes& f) { f[track_at(7, edsk_track_size(f, 0)) + cpcemu::track_sectors_at] = 30; }},
        {"DSK: the track size runs past the file", false,
         [](bytes& f) { f[cpcemu::dsk_track_size_at + 1] += 1; }},
        {"DSK: a track's sectors are larger than the track", false,
         [](bytes& f) {
             // Sixteen sectors of 512 bytes would need 8192 bytes, twice the 4096 that the track's
             // sixteen sectors of 256 bytes really take.
             f[track_at(4, dsk_track_size(f)) + cpcemu::track_size_code_at] = 2; // 512 bytes
         }},
    };
    sf::disc d = sf::make_disc(sf::layout::standard);
    const placed_file f = add(d, 0, "DATA", "BIN", sf::pattern(3000, 41));
    for (const corrupt_case& c : cases) {
        SCOPED_TRACE(c.what);
        peer_dir at;
        if (c.edsk) {
            // The file has the same name whichever format it holds, so the runs that name no type
            // have to recognise it by its contents.
            ASSERT_TRUE(damaged::write_edsk(d, at.file("src.dsk"), {}));
        } else {
            ASSERT_EQ(sf::write_image(d, at.file("src.dsk"), "dsk"), DSK_ERR_OK);
        }
        // As written, the image converts.
        ASSERT_EQ(quarneld(at, "src.dsk good.dsk").status, 0);
        EXPECT_EQ(cpm_get(at, "good.dsk", "0:data.bin"), f.data);

        bytes file = testutil::read_file(at.file("src.dsk"));
        c.patch(file);
        testutil::write_file(at.file("src.dsk"), file);
        // The option has to name the format the case really wrote; the cases without it cover
        // detection.
        const std::string itype = c.edsk ? "-itype edsk " : "-itype dsk ";
        for (const std::string& args : std::vector<std::string>{
                 "src.dsk out.dsk", "-salvage src.dsk out.dsk", "-keepbad src.dsk out.dsk",
                 itype + "src.dsk out.dsk", "--list src.dsk", "--list -salvage src.dsk"}) {
            SCOPED_TRACE(args);
            const auto r = quarneld(at, args);
            EXPECT_EQ(r.status, 1);
            // The salvage options change nothing here: they deal with sectors that do not read,
            // while this is a container whose own headers do not fit the file.
            EXPECT_EQ(r.err, "Can't open src.dsk: Disc image file is corrupt.\n");
            EXPECT_FALSE(fs::exists(at.file("out.dsk")));
        }
        const json j = report(at, "-salvage src.dsk out.dsk");
        EXPECT_EQ(j["status"], 1);
        EXPECT_EQ(j["messages"], json::array({"Can't open src.dsk: Disc image file is corrupt."}));
    }
}

// A raw file far too short for a source disc: with -salvage every directory sector is
// unreadable, and the run makes an empty disc and says why.
TEST(DamagedDirectory, ShortRawFileGivesAnEmptyDiscAndSaysSo) {
    peer_dir at;
    // The round brackets matter: they ask for 1000 zero bytes, where braces would make a list of
    // two elements.
    testutil::write_file(at.file("short.img"), bytes(1000, 0));
    // LibDsk's type detection loses memory of its own on such a file (its IMD probe); in the
    // sanitizer build that is not the program's.
    const auto quarneld = [&](const std::string& args) {
        return testutil::run_quarneld(args, testutil::libdsk_leaks_env(LIBDSK_LEAK_SUPPRESSIONS),
                                      at.path());
    };
    const auto strict = quarneld("short.img out.dsk");
    EXPECT_EQ(strict.status, 1);
    EXPECT_EQ(strict.err, "Can't open short.img: Missing address mark.\n");
    const auto conv = quarneld("-salvage short.img out.dsk");
    // Status 2 and not 0, although there is no file to fail: a whole directory taken as unused
    // means that the empty output cannot be taken for a full copy.
    EXPECT_EQ(conv.status, 2);
    EXPECT_EQ(conv.err, "Warning: short.img holds 1000 bytes; a source disc image holds 163840.\n"
                        "Damaged directory: entries 0-127 taken as unused (Missing address "
                        "mark.)\n");
    EXPECT_EQ(at.run("cpmls -f quarneld-default -T dsk out.dsk").out, "");
}

// ---------------------------------------------------------------------------------------
// -dos on a salvaged disc: the DOS side reads the very bytes the CP/M side holds.

TEST(DamagedDos, TheDosViewHoldsTheSameBytes) {
    one_sector_disc t = make_one_sector_disc();
    peer_dir at;
    // Each file gets a fault of its own kind. SMALL's is at offset 512, the third sector of its
    // block, and 512 + 256 = 768 is still inside its 900 bytes, so the whole fill is visible.
    const std::string src = write_damaged(
        t.d, at,
        {{sector_of(t.d, t.data, t.at), &crc_error}, {sector_of(t.d, t.small, 512), &missing_id}},
        false);
    const auto conv = quarneld(at, "-dos -salvage " + src + " both.dsk");
    EXPECT_EQ(conv.status, 2);
    EXPECT_EQ(conv.err, "Damaged file: <0>DATA    .BIN: bytes 19968-20223 filled (Data error.)\n"
                        "Damaged file: <3>SMALL   .TXT: bytes 512-767 filled (Missing address "
                        "mark.)\n"
                        "Warning: both.dsk: 2 files damaged, 512 bytes unreadable.\n");
    const bytes data = patched(t.data.data, t.at, bad_sector_fill(sector));
    const bytes small = patched(t.small.data, 512, bad_sector_fill(sector));
    // A -dos disc has the 720K layout, so the CP/M side must be read with that format instead of
    // the default.
    EXPECT_EQ(cpm_get(at, "both.dsk", "0:data.bin", "quarneld-720"), data);
    EXPECT_EQ(cpm_get(at, "both.dsk", "3:small.txt", "quarneld-720"), small);

    // mtools reads a flat sector image, so the DSK container is unpacked first, and the same raw
    // file then serves the file-system check.
    const std::string raw = testutil::to_raw(at.file("both.dsk"), at.dir());
    for (const auto& [name, want] : {std::pair<const char*, const bytes*>{"DATA.BIN", &data},
                                     std::pair<const char*, const bytes*>{"SMALL.TXT", &small}}) {
        SCOPED_TRACE(name);
        const std::string copy = at.file(std::string("dos-") + name);
        const auto r = at.run("MTOOLS_SKIP_CHECK=1 LC_ALL=C mcopy -n -i " + quote(raw) +
                              " ::" + name + " " + quote(copy));
        ASSERT_EQ(r.status, 0) << r.err;
        // The expected bytes are the ones the CP/M side was held to, so a fill that reached only
        // one of the two views would be found here.
        EXPECT_EQ(testutil::read_file(copy), *want);
    }
    const testutil::fat_check fat = testutil::fsck_fat(raw, "");
    // The message after the macro is evaluated only when the check fails, that is, when the list
    // has an element, so front() is not called on an empty list.
    EXPECT_TRUE(fat.findings.empty()) << fat.findings.front();
}

// ---------------------------------------------------------------------------------------
// Every data sector bad.

TEST(DamagedEverywhere, EveryFileIsSalvagedAsPatternsOrAsRead) {
    for (const damage_kind* kind : {&crc_error, &imd_unreadable}) {
        SCOPED_TRACE(kind->name);
        sf::disc d = sf::make_disc(sf::layout::cpm);
        std::vector<placed_file> files;
        // The lengths lie around one sector, then go past a block and past an extent, so the fill
        // must stop at the exact end of a file: 1 byte gives the range 0-0, and 257 bytes give one
        // byte of a second sector.
        const std::vector<std::size_t> lengths{1, 255, 256, 257, 5000, 40000};
        for (std::size_t i = 0; i < lengths.size(); ++i) {
            files.push_back(add(d, static_cast<uint8_t>(i), ("F" + std::to_string(i)).c_str(),
                                "BIN", sf::pattern(lengths[i], 700 + static_cast<uint32_t>(i))));
        }
        std::vector<hit> hits;
        // The loop starts after the directory's blocks, so the files can still be found, and it
        // covers free blocks too; those must not lead to any message.
        for (int b = sf::dir_blocks; b < sf::facts(d.lay).block_count; ++b) {
            for (int k = 0; k < sf::sectors_per_block; ++k) {
                hits.push_back({sf::block_place(d.lay, b, k), kind});
            }
        }
        peer_dir at;
        const std::string src = write_damaged(d, at, hits, kind->imd);

        for (const char* opt : {"-salvage", "-keepbad"}) {
            SCOPED_TRACE(opt);
            const bool kept = std::string_view(opt) == "-keepbad" && kind->data_error();
            const auto conv = quarneld(at, std::string("-cpm ") + opt + " " + src + " out.dsk");
            EXPECT_EQ(conv.status, 2);
            std::string want;
            unsigned long total = 0;
            for (std::size_t i = 0; i < files.size(); ++i) {
                const std::size_t n = lengths[i];
                total += n;
                // Each file is a single run whatever its length, even the one of three extents,
                // because all its sectors fail alike. The six spaces bring the two-character name
                // to the eight columns of the message.
                want += "Damaged file: <" + std::to_string(i) + ">F" + std::to_string(i) +
                        "      .BIN: bytes 0-" + std::to_string(n - 1) +
                        (kept ? " kept as read (" : " filled (") + kind->text + ")\n";
                const std::string name = std::to_string(i) + ":f" + std::to_string(i) + ".bin";
                EXPECT_EQ(cpm_get(at, "out.dsk", name.c_str()),
                          kept ? files[i].data : bad_sector_fill(n))
                    << name;
            }
            // The total is the sum of the lengths, 45769 bytes, and not a multiple of the sector
            // size, since the unused ends of last sectors do not count.
            want += "Warning: out.dsk: 6 files damaged, " + std::to_string(total) +
                    " bytes unreadable.\n";
            EXPECT_EQ(conv.err, want);
            EXPECT_EQ(at.fsck(at.file("out.dsk"), "quarneld-default"), "");
        }
    }
}

// ---------------------------------------------------------------------------------------
// The listing without -salvage gives the strict outcome, names included.

TEST(DamagedListing, WithoutSalvageTheListingForeseesTheStrictConversion) {
    // Each pair of files here settles which of two failures comes first. The conversion runs first
    // and its messages and files are checked; the listing then has to foresee the same results row
    // by row.
    sf::disc d = sf::make_disc(sf::layout::standard);
    // Damage past the end of a file only: the strict read of its last block fails it; the
    // salvage modes copy it whole.
    const placed_file tail = add(d, 0, "TAIL", "DAT", sf::pattern(300, 51));
    // A damaged file and a file after it whose name cleans to the same: when the first fails,
    // the second takes the name. Once with the damage in the first extent (the strict read
    // fails before the output file is made), once in the second.
    const placed_file a = add(d, 1, "FIRST", "DAT", sf::pattern(20000, 52));
    add(d, 1, "first", "dat", sf::pattern(100, 53));
    const placed_file b = add(d, 2, "LATER", "DAT", sf::pattern(20000, 54));
    add(d, 2, "later", "dat", sf::pattern(200, 55));
    // A damaged file whose name an earlier file took: with the damage in the first extent the
    // read fails first; in the second extent the name is refused first.
    add(d, 4, "TAKEN", "DAT", sf::pattern(10, 56));
    const placed_file c = add(d, 4, "taken", "dat", sf::pattern(100, 57));
    add(d, 5, "TAKEN", "DAT", sf::pattern(10, 58));
    const placed_file e = add(d, 5, "taken", "dat", sf::pattern(20000, 59));
    // TAIL has 300 bytes, so it uses only the first two sectors of its block. The fault is put in
    // the fourth through the block number, since sector_of() is meant for offsets inside the file.
    const int tail_block = sf::get_entry(d, tail.first)[sf::ent_al];
    peer_dir at;
    const std::string src = write_damaged(d, at,
                                          {{sf::block_place(d.lay, tail_block, 3), &crc_error},
                                           {sector_of(d, a, 1024), &crc_error},
                                           {sector_of(d, b, extent + 256), &no_address_mark},
                                           {sector_of(d, c, 0), &crc_error},
                                           {sector_of(d, e, extent), &crc_error}},
                                          false);

    const auto conv = quarneld(at, src + " out.dsk");
    EXPECT_EQ(conv.status, 0);
    EXPECT_EQ(conv.err, "Failed to convert file: <0>TAIL    .DAT (Data error.)\n"
                        "Failed to convert file: <1>FIRST   .DAT (Data error.)\n"
                        "Failed to convert file: <2>LATER   .DAT (Missing address mark.)\n"
                        "Failed to convert file: <4>taken   .dat (Data error.)\n"
                        "Failed to convert file: <5>taken   .dat (File exists.)\n");
    // The file found under the name is the second one: the first failed and left the name free,
    // and nothing of it may remain, although in LATER's case the output file had already been
    // begun.
    EXPECT_EQ(cpm_get(at, "out.dsk", "1:first.dat"), sf::pattern(100, 53));
    EXPECT_EQ(cpm_get(at, "out.dsk", "2:later.dat"), sf::pattern(200, 55));

    const auto listed = quarneld(at, "--list " + src);
    const listing::listing_text l = listing::parse_listing(listed.out);
    ASSERT_TRUE(l.well_formed) << listed.out;
    std::vector<std::string> rows;
    for (const listing::listed& f : l.files) {
        // A row without a length gets a hyphen, so a file that will fail cannot be mistaken for
        // one of 0 bytes.
        rows.push_back(f.cpm_key() + " " + (f.bytes ? std::to_string(*f.bytes) : "-") + " " +
                       f.notes);
    }
    // Three numbers show the rule for what salvage keeps. TAIL loses nothing inside its 300 bytes;
    // the 20000-byte files lose one sector, leaving 19744; the 100-byte file lies wholly in its
    // bad sector and keeps 0.
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "0:tail.dat - fails: unreadable sector (Data error.); -salvage keeps 300 "
                        "of 300 bytes",
                        "1:first.dat - fails: unreadable sector (Data error.); -salvage keeps "
                        "19744 of 20000 bytes",
                        "1:first.dat 100 ",
                        "2:later.dat - fails: unreadable sector (Missing address mark.); "
                        "-salvage keeps 19744 of 20000 bytes",
                        "2:later.dat 200 ",
                        "4:taken.dat 10 ",
                        "4:taken.dat - fails: unreadable sector (Data error.); -salvage keeps 0 "
                        "of 100 bytes",
                        "5:taken.dat 10 ",
                        "5:taken.dat - fails: File exists.",
                    }));
    // The bytes are those of the four files that will be written: 100 + 200 + 10 + 10 = 320.
    EXPECT_EQ(l.summary, "9 files, 320 bytes, 5 will fail");

    // With -salvage the file damaged past its end only is whole: no line, and only the
    // damaged ones make the status 2 (with the name refused).
    const auto salvaged = quarneld(at, "-salvage " + src + " out2.dsk");
    EXPECT_EQ(salvaged.status, 2);
    EXPECT_EQ(cpm_get(at, "out2.dsk", "0:tail.dat"), tail.data);
    EXPECT_EQ(salvaged.err.find("TAIL"), std::string::npos) << salvaged.err;
    // The outcome for this pair turns round with -salvage: the damaged FIRST is now written and
    // keeps the name, so the whole file after it is the one refused.
    EXPECT_NE(salvaged.err.find("Failed to convert file: <1>first   .dat (File exists.)\n"),
              std::string::npos)
        << salvaged.err;
}

// ---------------------------------------------------------------------------------------
// The exit status with -salvage.

TEST(DamagedStatus, SalvageGivesTwoForAnythingShortOfWhole) {
    sf::disc clean = sf::make_disc(sf::layout::standard);
    add(clean, 0, "A", "TXT", sf::pattern(100, 1));
    // The added file differs only in the case of its letters, so its cleaned name is taken already
    // and its conversion fails.
    sf::disc exists = clean;
    add(exists, 0, "a", "txt", sf::pattern(10, 2));
    sf::disc outside = clean;
    // The disc's 640 sectors make 160 blocks of four, so block 200 cannot exist. The entry is
    // written by hand for that reason, and the test stops if it cannot be placed.
    ASSERT_EQ(
        sf::set_entry(outside, 5, sf::make_entry(0, sf::name11("FAR", "DAT"), 0, 0, 8, {4, 200})),
        0);
    const std::vector<std::pair<const char*, const sf::disc*>> discs{
        {"every file whole", &clean},
        {"a file fails: File exists.", &exists},
        {"a file fails: a block outside the disc", &outside}};
    for (const auto& [what, disc] : discs) {
        SCOPED_TRACE(what);
        peer_dir at;
        const std::string src = write_damaged(*disc, at, {}, false);
        const auto plain = quarneld(at, src + " out.dsk");
        const auto salvaged = quarneld(at, "-salvage " + src + " out2.dsk");
        EXPECT_EQ(plain.status, 0);
        // The addresses are compared to pick out the clean disc. The images have no damaged
        // sector, so the status 2 of the other two comes from files that failed and not from
        // salvage itself.
        EXPECT_EQ(salvaged.status, disc == &clean ? 0 : 2);
        EXPECT_EQ(salvaged.err, plain.err) << "no other line";
        EXPECT_EQ(report(at, "-keepbad " + src + " out3.dsk")["status"], salvaged.status);
    }
}

// The status from the run's record, for what no disc of the tests reaches: a label that
// found no room stops the walk, so the files after it are not on the output.
TEST(DamagedStatus, FromTheRecord) {
    struct row {
        const char* what;
        // This is a plain function pointer, so the functions in the table may not capture
        // anything; all they need is the record they are given.
        void (*set)(quarneld::convert_result&);
        int plain;
        int salvage;
    };
    // The rows fall into three groups: equal to 0 in both columns when nothing of the copied files
    // is lost, 0 and 2 when the output is not whole, and 1 in both when the run itself failed. The
    // last row shows that a failed close outranks a damaged file.
    const row rows[] = {
        {"nothing wrong", [](quarneld::convert_result&) {}, 0, 0},
        {"a label without room",
         [](quarneld::convert_result& r) { r.label_err = quarneld::ERR_DIRFULL; }, 0, 2},
        {"a damaged directory sector", [](quarneld::convert_result& r) { r.dir_damage_count = 1; },
         0, 2},
        {"a damaged file",
         [](quarneld::convert_result& r) {
             // The count has to be set along with the entry, since it says how many elements of
             // the array are in use.
             r.walk.count = 1;
             r.walk.entries[0].outcome = quarneld::entry_outcome::damaged;
         },
         0, 2},
        {"a skipped label",
         [](quarneld::convert_result& r) {
             r.walk.count = 1;
             r.walk.entries[0].kind = quarneld::entry_kind::odd_label;
             r.walk.entries[0].outcome = quarneld::entry_outcome::skipped;
         },
         0, 0},
        {"a failed DOS overlay",
         [](quarneld::convert_result& r) { r.dos_err = quarneld::ERR_ALIGN; }, 0, 0},
        {"a SOURCE_DATE_EPOCH past 2099",
         [](quarneld::convert_result& r) { r.epoch = quarneld::epoch_text::too_late; }, 1, 1},
        {"a JSON report not written whole",
         [](quarneld::convert_result& r) { r.report_err = DSK_ERR_SYSERR; }, 1, 1},
        {"a damaged file, then no close",
         [](quarneld::convert_result& r) {
             r.walk.count = 1;
             r.walk.entries[0].outcome = quarneld::entry_outcome::damaged;
             r.close_err = DSK_ERR_SYSERR;
         },
         1, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Each row gets a new record, so a field set by one row cannot affect the next.
        auto result = std::make_unique<quarneld::convert_result>();
        r.set(*result);
        quarneld::command_line cl;
        EXPECT_EQ(quarneld::run_status(*result, cl), r.plain);
        // The same record is judged twice, and only this option changes between the two, so any
        // difference in status comes from it.
        cl.opts.salvage = true;
        EXPECT_EQ(quarneld::run_status(*result, cl), r.salvage);
    }
    // A listing makes no output: a damaged file does not change its status, a source that
    // did not open does.
    quarneld::command_line list;
    list.mode = quarneld::run_mode::list;
    list.opts.salvage = true;
    auto listed = std::make_unique<quarneld::convert_result>();
    listed->walk.count = 1;
    listed->walk.entries[0].outcome = quarneld::entry_outcome::damaged;
    EXPECT_EQ(quarneld::run_status(*listed, list), quarneld::exit_done);
    // The record still has its damaged file, so the change of status comes from the open error
    // alone, and it counts for a listing as it does for a conversion.
    listed->open_err = DSK_ERR_NOTME;
    EXPECT_EQ(quarneld::run_status(*listed, list), quarneld::exit_failed);
}

// ---------------------------------------------------------------------------------------
// The README's way of finding the damaged files of a collection.

TEST(DamagedCollection, ReadmeJqExampleNamesEveryDamagedFile) {
    peer_dir at;
    fs::create_directory(at.file("discs"));
    fs::create_directory(at.file("out"));
    one_sector_disc t = make_one_sector_disc();
    write_damaged(t.d, at, {{sector_of(t.d, t.data, t.at), &crc_error}}, false);
    // The image has to be moved before the next call, which writes src.edsk again and would
    // replace it. The new name ends in .dsk because the loop below looks for that ending.
    fs::rename(at.file("src.edsk"), at.file("discs/a.dsk"));
    sf::disc clean = sf::make_disc(sf::layout::standard);
    add(clean, 0, "A", "TXT", sf::pattern(100, 1));
    write_damaged(clean, at, {}, false);
    fs::rename(at.file("src.edsk"), at.file("discs/b.dsk"));

    // Each run prints its report to standard output, and jq reads them one after the other from
    // the pipe. The last byte is worked out as offset + length - 1, so 19968 and 256 give 20223,
    // as in the messages.
    const auto r = at.run(
        "for f in discs/*.dsk; do " + quote(testutil::quarneld_bin()) +
        " -salvage -json \"$f\" \"out/${f##*/}\"; done |\n"
        "  jq -r '.source.path as $p | .files[] | select(.result == \"damaged\")\n"
        "         | \"\\($p): \\(.user):\\(.name) \\([.damage[] | \"\\(.offset)-\\(.offset + "
        ".length - 1) \\(.data) (\\(.error))\"] | join(\", \"))\"'");
    // The status of a pipeline is that of its last command, so this is jq's; the 2 that the
    // damaged disc gives is not seen here.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "discs/a.dsk: 0:DATA    .BIN 19968-20223 filled (Data error.)\n");
}

// The README's batch recipe with xargs: status 2 is "written, see the report", only status 1
// fails the batch; and its jq summary of the reports.
TEST(DamagedCollection, ReadmeBatchRecipeAndSummary) {
    peer_dir at;
    fs::create_directory(at.file("discs"));
    fs::create_directory(at.file("out"));
    one_sector_disc t = make_one_sector_disc();
    write_damaged(t.d, at, {{sector_of(t.d, t.data, t.at), &crc_error}}, false);
    fs::rename(at.file("src.edsk"), at.file("discs/a.dsk")); // status 2
    sf::disc clean = sf::make_disc(sf::layout::standard);
    add(clean, 0, "A", "TXT", sf::pattern(100, 1));
    // This disc and the next hold the same sectors in two containers, so their disc digests are
    // equal and the summary has to pair them.
    ASSERT_TRUE(damaged::write_edsk(clean, at.file("discs/b.dsk"), {}));
    ASSERT_EQ(sf::write_image(clean, at.file("discs/c.dsk"), "raw"), DSK_ERR_OK); // b, raw
    sf::disc cpm = sf::make_disc(sf::layout::cpm);
    add(cpm, 1, "WORK", "TXT", sf::pattern(500, 2));
    ASSERT_EQ(sf::write_image(cpm, at.file("discs/d.dsk"), "dsk"), DSK_ERR_OK); // -auto takes it

    // The discs run in parallel, so each writes an output, a report and an error file of its own.
    // The last "sh" fills $0 of the inner shell, which makes the disc's path $1; without it the
    // path would be lost to $0.
    const std::string batch =
        "PATH=" + quote(fs::path(testutil::quarneld_bin()).parent_path().string()) + ":\"$PATH\" " +
        "SOURCE_DATE_EPOCH=" + std::string(testutil::fixed_epoch_text) + " " +
        "sh -c 'find discs -name \"*.dsk\" -print0 |\n"
        "  xargs -0 -n 1 -P \"$(nproc)\" sh -c '\\''\n"
        "    out=out/${1##*/}\n"
        "    quarneld -auto -salvage -json \"$1\" \"$out\" >\"$out.json\" 2>\"$out.err\"\n"
        "    s=$?; [ \"$s\" -eq 0 ] || [ \"$s\" -eq 2 ] || { echo \"$1: status $s\" >&2; exit 1; "
        "}\n"
        "  '\\'' sh'";
    const auto written = at.run(batch);
    // One disc gives status 2 in this batch. The inner script lets 0 and 2 pass, so xargs sees
    // only successes.
    EXPECT_EQ(written.status, 0) << written.err;
    EXPECT_EQ(written.err, "");
    // A disc that cannot be read fails the batch, and is named.
    testutil::write_file(at.file("discs/e.dsk"), {});
    const auto failed = at.run(batch);
    // GNU xargs ends with 123 when any command it ran failed with a status from 1 to 125. The
    // other discs are converted all the same, so one bad disc does not stop the batch.
    EXPECT_EQ(failed.status, 123);
    EXPECT_EQ(failed.err, "discs/e.dsk: status 1\n");

    // The reports are joined in the order of their names and read as one array. A disc that did
    // not open has no digest, so it is left out before grouping; otherwise several such discs
    // would count as the same one.
    const auto summary = at.run(
        "cat out/*.json | jq -c -s '{\n"
        "  discs_by_status: (group_by(.status) | map({status: .[0].status, discs: length})),\n"
        "  files: {whole: ([.[].files[] | select(.result == \"ok\")] | length),\n"
        "          damaged: ([.[].files[] | select(.result == \"damaged\")] | length),\n"
        "          failed: ([.[].files[] | select(.result == \"fails\")] | length)},\n"
        "  unreadable_bytes: (map(.summary.unreadable_bytes) | add),\n"
        "  same_disc: ([.[] | select(.source.disc_sha1 != null)] | group_by(.source.disc_sha1)\n"
        "              | map(select(length > 1) | map(.source.path)))\n"
        "}'");
    EXPECT_EQ(summary.status, 0) << summary.err;
    // The four whole files are SMALL on the damaged disc and one file on each of b, c and d. The
    // second run of the batch wrote e's report, which gives the status 1 group but adds no file.
    EXPECT_EQ(summary.out,
              "{\"discs_by_status\":[{\"status\":0,\"discs\":3},{\"status\":1,\"discs\":1},"
              "{\"status\":2,\"discs\":1}],\"files\":{\"whole\":4,\"damaged\":1,\"failed\":0},"
              "\"unreadable_bytes\":256,\"same_disc\":[[\"discs/b.dsk\",\"discs/c.dsk\"]]}\n");
}

} // namespace
