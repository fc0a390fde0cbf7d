// SPDX-License-Identifier: GPL-3.0-or-later
// -merge through the real binary: several dumps of one disc (EDSK and IMD images with real
// damaged sectors in different places, raw and squeezed copies) converted into one good copy.
// For each: the exact lines on standard error, the exit status, the output as cpmtools reads it
// back, the listing's notes and the JSON report (source.merged, `tried`, the conflicts among
// the warnings); dumps refused before anything is written (another disc's, one LibDsk cannot
// open, one that crashes LibDsk, one of another geometry).

#include "listing_support.h"
#include "program_support.h"
#include "report_runs.h"

#include "damaged_image.h"
#include "srcfixture.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace sf = srcfixture;
using program::bytes;
using program::peer_dir;
using json = nlohmann::json;
using testutil::quote;

constexpr uint32_t extent = 16384;

using reporttest::quarneld;
using reporttest::report;

// What sha1sum says of a file in the folder.
std::string sha1sum(const peer_dir& at, const std::string& name) {
    const auto r = at.run("sha1sum " + quote(name));
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, 40);
}

std::optional<bytes> cpm_get(const peer_dir& at, const std::string& image, const char* name) {
    return at.cpm_get(at.file(image), "quarneld-default", name);
}

// The disc of the tests: a 40000-byte file of three extents and a small one of another user.
struct test_disc {
    sf::disc d = sf::make_disc(sf::layout::standard);
    int data_first = 0;
    int small_first = 0;
    bytes data = sf::pattern(40000, 31);
    bytes small = sf::pattern(900, 32);
    test_disc() {
        data_first = sf::add_file(d, 0, "DATA", "BIN", data);
        small_first = sf::add_file(d, 3, "SMALL", "TXT", small);
        EXPECT_GE(data_first, 0);
        EXPECT_GE(small_first, 0);
    }
    // The sector holding byte `offset` of a file.
    sf::place sector(int first, uint32_t offset) const {
        const sf::entry_bytes e = sf::get_entry(d, first + static_cast<int>(offset / extent));
        const uint8_t block = e[sf::ent_al + (offset % extent) / sf::block_size];
        return sf::block_place(d.lay, block,
                               static_cast<int>(offset % sf::block_size) / sf::sector_size);
    }
};

void write_edsk(const peer_dir& at, const char* name, const sf::disc& d,
                std::vector<damaged::edsk_sector_fault> faults) {
    ASSERT_TRUE(damaged::write_edsk(d, at.file(name), faults)) << name;
}

void write_imd(const peer_dir& at, const char* name, const sf::disc& d,
               std::vector<damaged::imd_sector_fault> faults) {
    ASSERT_TRUE(damaged::write_imd(d, at.file(name), faults)) << name;
}

const listing::listed* listed_file(const listing::listing_text& t, const std::string& key) {
    for (const listing::listed& f : t.files) {
        if (f.cpm_key() == key) {
            return &f;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------

// Two damaged dumps of one disc, an EDSK with CRC errors in a file sector and in the
// directory sector that holds every entry, and an IMD with errors in other sectors: every file
// comes across whole, with and without -salvage, status 0; the output read back by cpmcp byte
// for byte; the Merged line, the listing's note and source.merged exact.
TEST(ReportMerge, TwoDamagedDumpsMakeOneGoodCopy) {
    const test_disc t;
    peer_dir at;
    const sf::place dir0 = sf::dir_place(t.d.lay, 0);
    write_edsk(at, "a.edsk", t.d,
               {{dir0, damaged::edsk_fault::crc_error},
                {t.sector(t.data_first, 0), damaged::edsk_fault::crc_error}});
    write_imd(at, "b.imd", t.d,
              {{t.sector(t.data_first, 20000), damaged::imd_fault::data_error},
               {t.sector(t.small_first, 0), damaged::imd_fault::unreadable}});

    // Alone, the source loses both files (the directory sector) and gives status 2.
    EXPECT_EQ(quarneld(at, "-salvage a.edsk alone.dsk").status, 2);

    for (const char* opt : {"", "-salvage ", "-keepbad "}) {
        SCOPED_TRACE(opt);
        fs::remove(at.file("out.dsk"));
        const auto r = quarneld(at, std::string(opt) + "-merge b.imd a.edsk out.dsk");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "Merged: 2 sectors from b.imd.\n");
        EXPECT_EQ(cpm_get(at, "out.dsk", "0:data.bin"), t.data);
        EXPECT_EQ(cpm_get(at, "out.dsk", "3:small.txt"), t.small);
        EXPECT_EQ(at.fsck(at.file("out.dsk"), "quarneld-default"), "");
    }

    const json j = report(at, "-salvage -merge b.imd a.edsk out.json.dsk");
    const json want = json::array({{{"path", "b.imd"},
                                    {"type", "imd"},
                                    {"compression", nullptr},
                                    {"bytes", fs::file_size(at.file("b.imd"))},
                                    {"sha1", sha1sum(at, "b.imd")},
                                    {"sectors_used", 2}}});
    EXPECT_EQ(j["source"]["merged"], want);
    EXPECT_EQ(j["status"], 0);
    EXPECT_EQ(j["directory_damage"], json::array());
    EXPECT_EQ(j["files"][0]["result"], "ok");
    EXPECT_EQ(j["files"][1]["result"], "ok");
    EXPECT_EQ(j["messages"], json::array({"Merged: 2 sectors from b.imd."}));
    EXPECT_EQ(j["warnings"], json::array());

    const auto l = quarneld(at, "--list -merge b.imd a.edsk");
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(l.err, "");
    const listing::listing_text lt = listing::parse_listing(l.out);
    ASSERT_TRUE(lt.well_formed) << l.out;
    const listing::listed* data = listed_file(lt, "0:data.bin");
    const listing::listed* small = listed_file(lt, "3:small.txt");
    ASSERT_NE(data, nullptr);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(data->bytes, 40000u);
    EXPECT_EQ(data->notes, "merged: 1 sector from other dumps");
    EXPECT_EQ(small->notes, "");
    const json lj = report(at, "--list -merge b.imd a.edsk");
    EXPECT_EQ(lj["source"]["merged"][0]["sectors_used"], 2);
}

// A sector that no dump reads clean is damaged exactly there, as in one dump, and the report
// says how many inputs were tried; the others still come from where they read.
TEST(ReportMerge, ASectorBadInEveryInputIsDamagedThere) {
    const test_disc t;
    peer_dir at;
    const uint32_t bad = 20480;
    const sf::place s = t.sector(t.data_first, bad);
    const sf::place other = t.sector(t.data_first, 0);
    write_edsk(at, "a.edsk", t.d,
               {{s, damaged::edsk_fault::crc_error}, {other, damaged::edsk_fault::crc_error}});
    write_imd(at, "b.imd", t.d, {{s, damaged::imd_fault::unreadable}});
    write_edsk(at, "c.edsk", t.d, {{s, damaged::edsk_fault::no_address_mark}});

    const auto r = quarneld(at, "-salvage -merge b.imd -merge c.edsk a.edsk out.dsk");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Damaged file: <0>DATA    .BIN: bytes 20480-20735 filled (Data error.)\n"
                     "Merged: 1 sector from b.imd.\n"
                     "Warning: out.dsk: 1 file damaged, 256 bytes unreadable.\n");
    bytes want = t.data;
    const bytes fill = damaged::bad_sector_fill(sf::sector_size);
    std::copy(fill.begin(), fill.end(), want.begin() + bad);
    EXPECT_EQ(cpm_get(at, "out.dsk", "0:data.bin"), want);

    const json j = report(at, "-salvage -merge b.imd -merge c.edsk a.edsk out.json.dsk");
    const json run = {
        {"offset", bad},
        {"length", 256},
        {"data", "filled"},
        {"error", "Data error."},
        {"code", DSK_ERR_DATAERR},
        {"weak", false},
        {"sectors",
         json::array(
             {{{"cylinder", s.cylinder}, {"head", 0}, {"sector", s.sector}, {"tried", 3}}})}};
    EXPECT_EQ(j["files"][0]["damage"], json::array({run}));
    EXPECT_EQ(j["source"]["merged"][0]["sectors_used"], 1);
    EXPECT_EQ(j["source"]["merged"][1]["sectors_used"], 0);
    EXPECT_EQ(j["status"], 2);

    // Without -salvage the file fails as it would from one dump.
    const auto strict = quarneld(at, "-merge b.imd -merge c.edsk a.edsk strict.dsk");
    EXPECT_EQ(strict.status, 0);
    EXPECT_EQ(strict.err, "Failed to convert file: <0>DATA    .BIN (Data error.)\n"
                          "Merged: 1 sector from b.imd.\n");
}

// A sector that both the first two dumps fail at is taken from the third, a raw copy cut two
// sectors short (its size warning names it).
TEST(ReportMerge, AThirdDumpIsNeededForOneSector) {
    const test_disc t;
    peer_dir at;
    const sf::place s = t.sector(t.small_first, 512);
    write_edsk(at, "a.edsk", t.d, {{s, damaged::edsk_fault::crc_error}});
    write_imd(at, "b.imd", t.d, {{s, damaged::imd_fault::data_error}});
    ASSERT_EQ(sf::write_image(t.d, at.file("c.raw"), "raw"), DSK_ERR_OK);
    ASSERT_EQ(truncate(at.file("c.raw").c_str(), sf::image_size - 2 * sf::sector_size), 0);

    const auto r = quarneld(at, "-merge b.imd -merge c.raw a.edsk out.dsk");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Warning: c.raw holds 163328 bytes; a source disc image holds 163840.\n"
                     "Merged: 1 sector from c.raw.\n");
    EXPECT_EQ(cpm_get(at, "out.dsk", "3:small.txt"), t.small);
}

// Two clean reads that differ: the warning after the source checks, the first one used.
TEST(ReportMerge, CleanReadsThatDifferWarnAndTheFirstIsUsed) {
    const test_disc t;
    peer_dir at;
    const sf::place s = t.sector(t.data_first, 1024);
    sf::disc changed = t.d;
    ASSERT_EQ(sf::set_sector(changed, s.cylinder, s.sector, sf::pattern(sf::sector_size, 8)), 0);
    write_edsk(at, "a.edsk", t.d, {});
    write_edsk(at, "b.edsk", changed, {});

    const std::string line = "Warning: out.dsk: sector " + std::to_string(s.cylinder) + "/" +
                             std::to_string(s.sector) +
                             " reads clean but differently in a.edsk and b.edsk; the first is "
                             "used.\n";
    const auto r = quarneld(at, "-salvage -merge b.edsk a.edsk out.dsk");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, line);
    EXPECT_EQ(cpm_get(at, "out.dsk", "0:data.bin"), t.data);

    const json j = report(at, "-merge b.edsk a.edsk out.dsk");
    EXPECT_EQ(j["warnings"], json::array({line.substr(0, line.size() - 1)}));
    EXPECT_EQ(j["source"]["merged"][0]["sectors_used"], 0);

    // The other way round, the other dump's bytes are the first.
    const auto back = quarneld(at, "-merge a.edsk b.edsk back.dsk");
    EXPECT_EQ(back.status, 0);
    EXPECT_NE(cpm_get(at, "back.dsk", "0:data.bin"), t.data);
}

// Dumps that are refused: nothing is written, status 1, in a conversion and in a listing.
TEST(ReportMerge, RefusedDumpsWriteNothing) {
    const test_disc t;
    peer_dir at;
    write_edsk(at, "a.edsk", t.d, {{t.sector(t.data_first, 0), damaged::edsk_fault::crc_error}});
    sf::disc other = t.d;
    ASSERT_GE(sf::add_file(other, 1, "OTHER", "TXT", sf::pattern(300, 4)), 0);
    write_edsk(at, "other.edsk", other, {});
    testutil::write_file(at.file("empty.dsk"), {});
    // Another geometry: the converter's own 180K output, nine 512-byte sectors from 1.
    write_edsk(at, "clean.edsk", t.d, {});
    ASSERT_EQ(quarneld(at, "-180 clean.edsk plus3.dsk").status, 0);

    struct row {
        std::string merge;
        std::string line;
    };
    const row rows[] = {
        {"other.edsk", "Can't open other.edsk: Its directory differs from a.edsk's; it is not a "
                       "dump of the same disc.\n"},
        {"empty.dsk", "Can't open empty.dsk: Source image is empty.\n"},
        {"missing.dsk", "Can't open missing.dsk: No such file or directory\n"},
        {"plus3.dsk", "Can't open plus3.dsk: Missing address mark.\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.merge);
        const auto conv =
            quarneld(at, "-salvage -merge clean.edsk -merge " + r.merge + " a.edsk out.dsk");
        EXPECT_EQ(conv.status, 1);
        EXPECT_EQ(conv.err, r.line);
        EXPECT_FALSE(fs::exists(at.file("out.dsk")));
        const auto list = quarneld(at, "--list -merge " + r.merge + " a.edsk");
        EXPECT_EQ(list.status, 1);
        EXPECT_EQ(list.err, r.line);
        const json j = report(at, "-merge " + r.merge + " a.edsk out.dsk");
        EXPECT_EQ(j["status"], 1);
        EXPECT_EQ(j["output"]["written"], false);
        EXPECT_EQ(j["messages"], json::array({r.line.substr(0, r.line.size() - 1)}));
    }
    EXPECT_FALSE(fs::exists(at.file("out.dsk")));

    // An output that would replace a dump: refused before anything is created, the dump as it
    // was.
    const bytes dump = testutil::read_file(at.file("clean.edsk"));
    const auto over = quarneld(at, "-merge clean.edsk a.edsk clean.edsk");
    EXPECT_EQ(over.status, 1);
    EXPECT_EQ(over.err, "Can't create clean.edsk: Output image is the source image.\n");
    EXPECT_EQ(testutil::read_file(at.file("clean.edsk")), dump);
}

// A merge image that crashes LibDsk while it is opened is contained as a source is, and named,
// also in the JSON report; one whose DSK headers overrun their track is refused before LibDsk
// opens it, as a source is.
TEST(ReportMerge, AMergeImageThatCrashesLibDskIsNamed) {
    const test_disc t;
    peer_dir at;
    write_edsk(at, "a.edsk", t.d, {});
    fs::copy_file(std::string(LIBDSK_DEFECTS) + "/copyqm-crash.cqm", at.file("crash.cqm"));
    fs::copy_file(std::string(LIBDSK_DEFECTS) + "/cpcemu-crash.dsk", at.file("overrun.dsk"));
    const std::string env =
        std::string(testutil::crash_asan_options) + " LSAN_OPTIONS=detect_leaks=0 ";
    for (const std::string mode : {"", "--list "}) {
        SCOPED_TRACE(mode);
        const std::string out = mode.empty() ? " out.dsk" : "";
        const auto r = quarneld(at, mode + "-merge crash.cqm a.edsk" + out, env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Can't open crash.cqm: LibDsk crashed reading this image.\n");
        const auto with = quarneld(at, "-json " + mode + "-merge crash.cqm a.edsk" + out, env);
        EXPECT_EQ(with.status, 1);
        EXPECT_EQ(with.err, r.err);
        const json j = json::parse(with.out, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << with.out;
        EXPECT_EQ(j["status"], 1);
        EXPECT_EQ(j["messages"], json::array({"Can't open crash.cqm: LibDsk crashed reading this "
                                              "image."}));

        const auto refused = quarneld(at, mode + "-merge overrun.dsk a.edsk" + out);
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, "Can't open overrun.dsk: Disc image file is corrupt.\n");
    }
    EXPECT_FALSE(fs::exists(at.file("out.dsk")));
}

// A squeezed merge image is detected as such and reported so.
TEST(ReportMerge, ACompressedMergeImage) {
    const test_disc t;
    peer_dir at;
    write_edsk(at, "a.edsk", t.d,
               {{t.sector(t.data_first, 39936), damaged::edsk_fault::crc_error}});
    ASSERT_EQ(sf::write_image(t.d, at.file("b.dsk.sq"), "dsk", "sq"), DSK_ERR_OK);
    const json j = report(at, "-merge b.dsk.sq a.edsk out.dsk");
    EXPECT_EQ(j["status"], 0);
    EXPECT_EQ(j["source"]["merged"][0]["type"], "dsk");
    EXPECT_EQ(j["source"]["merged"][0]["compression"], "sq");
    EXPECT_EQ(j["source"]["merged"][0]["sectors_used"], 1);
    EXPECT_EQ(cpm_get(at, "out.dsk", "0:data.bin"), t.data);
}

// -map with -merge: in the listing's map a sector taken from another dump that belongs to no
// file is `m` (a file's keeps its letter) and the key says so; in the JSON report each sector
// says which input gave it (`from`), null where none read it clean; without -merge there is no
// `from` and no `m`.
TEST(ReportMerge, TheMapSaysWhereEachSectorCameFrom) {
    const test_disc t;
    peer_dir at;
    const sf::place boot{0, 3};         // the reserved tracks
    const sf::place free_sector{39, 5}; // no file reaches the last track
    const sf::place file = t.sector(t.data_first, 0);
    write_edsk(at, "a.edsk", t.d,
               {{boot, damaged::edsk_fault::crc_error},
                {file, damaged::edsk_fault::crc_error},
                {free_sector, damaged::edsk_fault::crc_error}});
    write_imd(at, "b.imd", t.d, {{free_sector, damaged::imd_fault::unreadable}});

    const auto r = quarneld(at, "--list -map -merge b.imd a.edsk");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = testutil::lines_of(r.out);
    const auto line_of = [&](const std::string& start) -> std::string {
        for (const std::string& l : lines) {
            if (l.starts_with(start)) {
                return l;
            }
        }
        return "";
    };
    EXPECT_EQ(line_of("Track  0  "), "Track  0  rrrmrrrrrrrrrrrr");
    std::string track39 = "Track 39  ................";
    track39[10 + free_sector.sector] = 'X';
    EXPECT_EQ(line_of("Track 39  "), track39);
    const std::string file_track = line_of("Track " + std::string(file.cylinder < 10 ? " " : "") +
                                           std::to_string(file.cylinder) + "  ");
    ASSERT_EQ(file_track.size(), 26u);
    EXPECT_EQ(file_track[10 + static_cast<std::size_t>(file.sector)], 'A');
    EXPECT_EQ(file_track.find('m'), std::string::npos);
    const std::string key = line_of("Key:");
    EXPECT_TRUE(key.ends_with(", m taken from another dump")) << key;
    EXPECT_EQ(line_of("Outside files:"), "Outside files: 1 sectors unreadable.");

    // Without the second dump: X where it fails, no m.
    const auto alone = quarneld(at, "--list -map a.edsk");
    EXPECT_NE(alone.out.find("Track  0  rrrXrrrrrrrrrrrr\n"), std::string::npos) << alone.out;
    EXPECT_EQ(alone.out.find("another dump"), std::string::npos);

    for (const std::string mode : {"--list ", ""}) {
        SCOPED_TRACE(mode);
        const std::string out = mode.empty() ? " map.dsk" : "";
        const json j = report(at, mode + "-map -merge b.imd a.edsk" + out);
        const json& sectors = j["sectors"];
        ASSERT_EQ(sectors.size(), 640u);
        const auto at_place = [&](sf::place p) -> const json& {
            return sectors[static_cast<std::size_t>(p.cylinder * 16 + p.sector)];
        };
        EXPECT_EQ(at_place(boot)["from"], 1);
        EXPECT_EQ(at_place(boot)["status"], "ok");
        EXPECT_EQ(at_place(file)["from"], 1);
        EXPECT_EQ(at_place(free_sector)["from"], nullptr);
        EXPECT_EQ(at_place(free_sector)["status"], "damaged");
        EXPECT_EQ(at_place(sf::place{0, 0})["from"], 0);
        int from_source = 0;
        for (const json& s : sectors) {
            from_source += s["from"] == 0 ? 1 : 0;
        }
        EXPECT_EQ(from_source, 637);
        const json plain = report(at, mode + "-map a.edsk" + out);
        EXPECT_FALSE(plain["sectors"][0].contains("from"));
    }
}

// A weak sector that no dump reads clean is named weak, as in a listing of the one dump whose
// bytes are kept; where that dump's read is not weak, neither is the sector.
TEST(ReportMerge, TheListingNamesAWeakSectorThatNoDumpReads) {
    const test_disc t;
    peer_dir at;
    const sf::place s = t.sector(t.data_first, 4096);
    write_edsk(at, "a.edsk", t.d, {{s, damaged::edsk_fault::weak}});
    write_imd(at, "b.imd", t.d, {{s, damaged::imd_fault::unreadable}});
    write_imd(at, "c.imd", t.d, {{s, damaged::imd_fault::data_error}});
    const auto alone = quarneld(at, "--list -keepbad a.edsk");
    const auto merged = quarneld(at, "--list -keepbad -merge b.imd a.edsk");
    const auto first_not_weak = quarneld(at, "--list -keepbad -merge a.edsk c.imd");
    ASSERT_EQ(alone.status, 0) << alone.err;
    ASSERT_EQ(merged.status, 0) << merged.err;
    const listing::listing_text one_text = listing::parse_listing(alone.out);
    const listing::listing_text both_text = listing::parse_listing(merged.out);
    const listing::listing_text imd_text = listing::parse_listing(first_not_weak.out);
    const listing::listed* one = listed_file(one_text, "0:data.bin");
    const listing::listed* both = listed_file(both_text, "0:data.bin");
    ASSERT_NE(one, nullptr) << alone.out;
    ASSERT_NE(both, nullptr) << merged.out;
    EXPECT_NE(both->notes.find("weak: copies differ"), std::string::npos) << both->notes;
    EXPECT_EQ(both->notes, one->notes);
    const listing::listed* imd_kept = listed_file(imd_text, "0:data.bin");
    ASSERT_NE(imd_kept, nullptr) << first_not_weak.out;
    EXPECT_NE(imd_kept->notes.find("Data error."), std::string::npos) << imd_kept->notes;
    EXPECT_EQ(imd_kept->notes.find("weak"), std::string::npos) << imd_kept->notes;
}

} // namespace
