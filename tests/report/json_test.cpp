// SPDX-License-Identifier: GPL-3.0-or-later
// The JSON report through the real binary: one object on one line, read by real parsers
// (python3's json module and jq) and checked against the listing, the conversion's messages
// and what cpmtools reads back from the output; failed runs; paths that are not UTF-8; many
// runs at once.

#include "damaged_image.h"
#include "program_support.h"

#include "srcfixture.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace sf = srcfixture;
using program::peer_dir;
using json = nlohmann::json;
using testutil::quote;

const std::string fixed_env = std::string("SOURCE_DATE_EPOCH=") + testutil::fixed_epoch_text + " ";

testutil::run_result quarneld(const peer_dir& at, const std::string& args) {
    return testutil::run_quarneld(args, "", at.path());
}

// The report must be one line, which python3's strict parser accepts as one JSON document.
::testing::AssertionResult one_json_line(const peer_dir& at, const std::string& out) {
    if (out.empty() || out.back() != '\n' || out.find('\n') != out.size() - 1) {
        return ::testing::AssertionFailure() << "not one line: " << out;
    }
    testutil::write_file(at.file("report.json"), {out.begin(), out.end()});
    const auto r = at.run("python3 -m json.tool report.json >/dev/null");
    if (r.status != 0) {
        return ::testing::AssertionFailure() << "python3 rejects it: " << r.err << out;
    }
    return ::testing::AssertionSuccess();
}

std::string sha1sum(const peer_dir& at, const std::string& file) {
    const auto r = at.run("sha1sum " + quote(file));
    return r.out.substr(0, 40);
}

// The CRC-32 of the whole file, in eight hex digits, as python3's zlib takes it.
std::string crc32_of(const peer_dir& at, const std::string& file) {
    const auto r = at.run("python3 -c " +
                          quote("import sys, zlib\n"
                                "print('%08x' % zlib.crc32(open(sys.argv[1], 'rb').read()))") +
                          " " + quote(file));
    return r.out.substr(0, 8);
}

// A source of labels, files with and without short headers, a name two files clean up to,
// names with control and bit-7 bytes, a file with attributes, entries of a high user and a
// later extent without its first one.
sf::disc rich_disc() {
    sf::disc d = sf::make_disc(sf::layout::standard);
    EXPECT_GE(sf::set_label(d, "RICHDISC"), 0);
    std::vector<uint8_t> prog = sf::pattern(1000, 1);
    prog[0] = 0; // a type 0 short header
    EXPECT_GE(sf::add_file(d, 0, "PROG", "BAS", prog), 0);
    EXPECT_GE(sf::add_file(d, 0, "README", "TXT", sf::pattern(300, 2)), 0);
    EXPECT_GE(sf::add_file(d, 0, "readme", "txt", sf::pattern(30, 3)), 0); // fails: exists
    EXPECT_GE(sf::add_file(d, 3, "BIG", "DAT", sf::pattern(40000, 4)), 0);
    EXPECT_GE(sf::add_file(d, 3, "EMPTY", "", {}), 0);
    // Read-only and archive attributes, a control byte and a bit-7 letter in the name.
    sf::name_bytes odd = sf::name11("ODDxNAME", "DAT");
    odd[3] = 0x07;
    odd[4] = 'N' | 0x80;
    odd[8] |= 0x80;
    odd[10] |= 0x80;
    EXPECT_GE(sf::add_file(d, 5, odd, sf::pattern(77, 5)), 0);
    EXPECT_EQ(sf::set_entry(d, 60, sf::make_entry(0xFF, sf::name11("ODD", "LBL"), 0, 0, 0, {7})),
              0);
    EXPECT_EQ(sf::set_entry(d, 61, sf::make_entry(20, sf::name11("HIGH", "U"), 0, 0, 1, {})), 0);
    EXPECT_EQ(sf::set_entry(d, 62, sf::make_entry(4, sf::name11("LOST", "DAT"), 1, 0, 8, {})), 0);
    return d;
}

const char* const report_fields[] = {
    "quarneld_json", "program", "argv",    "mode",    "source",   "output",   "directory_damage",
    "labels",        "files",   "summary", "ignored", "warnings", "messages", "status"};

TEST(JsonReport, ListingConversionAndCpmtoolsAgree) {
    peer_dir at;
    ASSERT_EQ(sf::write_image(rich_disc(), at.file("src.dsk")), DSK_ERR_OK);
    for (const std::string opts : {"", "-xlt "}) {
        SCOPED_TRACE(opts);
        const auto plain_list = quarneld(at, "--list " + opts + "src.dsk");
        const auto list = quarneld(at, "-json --list " + opts + "src.dsk");
        const auto plain_conv = quarneld(at, opts + "src.dsk plain.dsk");
        const auto conv = quarneld(at, opts + "src.dsk out.dsk -json");
        ASSERT_TRUE(one_json_line(at, list.out));
        ASSERT_TRUE(one_json_line(at, conv.out));
        // Standard error and the status are as without -json.
        EXPECT_EQ(list.err, plain_list.err);
        EXPECT_EQ(list.status, plain_list.status);
        EXPECT_EQ(conv.err, plain_conv.err);
        EXPECT_EQ(conv.status, plain_conv.status);

        const json l = json::parse(list.out);
        const json c = json::parse(conv.out);
        for (const char* field : report_fields) {
            EXPECT_TRUE(l.contains(field)) << field;
            EXPECT_TRUE(c.contains(field)) << field;
        }
        EXPECT_EQ(l.size(), std::size(report_fields));
        EXPECT_EQ(l["quarneld_json"], 1);
        EXPECT_EQ(l["program"]["name"], "quarneld");
        EXPECT_EQ(l["program"]["version"], QUARNELD_VERSION);
        EXPECT_EQ(l["mode"], "list");
        EXPECT_EQ(c["mode"], "convert");
        EXPECT_TRUE(l["output"].is_null());
        EXPECT_EQ(c["output"]["path"], "out.dsk");
        EXPECT_EQ(c["output"]["type"], "dsk");
        EXPECT_TRUE(c["output"]["compression"].is_null());
        EXPECT_EQ(c["output"]["format"], "default");
        EXPECT_EQ(c["output"]["dos"], false);
        EXPECT_EQ(c["output"]["written"], true);
        EXPECT_EQ(c["argv"].back(), "-json");
        EXPECT_EQ(c["status"], 0);

        // The source file, as sha1sum and the file system see it.
        EXPECT_EQ(c["source"]["path"], "src.dsk");
        EXPECT_EQ(c["source"]["type"], "dsk");
        EXPECT_EQ(c["source"]["layout"], "default");
        EXPECT_EQ(c["source"]["bytes"], fs::file_size(at.file("src.dsk")));
        EXPECT_EQ(c["source"]["sha1"], sha1sum(at, "src.dsk"));
        EXPECT_EQ(c["source"]["crc32"], crc32_of(at, "src.dsk"));
        EXPECT_EQ(l["source"], c["source"]);

        // Labels and files: the same walk in both runs.
        ASSERT_EQ(c["labels"].size(), 2u);
        EXPECT_EQ(c["labels"][0]["name"], "RICHDISC   ");
        EXPECT_EQ(c["labels"][0]["result"], "copied");
        EXPECT_EQ(c["labels"][1]["name_hex"], "4f444420202020204c424c");
        EXPECT_EQ(c["labels"][1]["result"], "skipped");
        // The listing copies nothing: its label is the one a conversion would copy.
        ASSERT_EQ(l["labels"].size(), 2u);
        EXPECT_EQ(l["labels"][0]["result"], "would be copied");
        EXPECT_EQ(l["labels"][1]["result"], "skipped");
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(l["labels"][i]["name"], c["labels"][i]["name"]);
            EXPECT_EQ(l["labels"][i]["name_hex"], c["labels"][i]["name_hex"]);
        }
        EXPECT_EQ(l["files"], c["files"]);
        EXPECT_EQ(l["summary"], c["summary"]);
        EXPECT_EQ(c["ignored"]["high_user_entries"], 1);
        EXPECT_EQ(c["ignored"]["orphan_extents"], 1);

        // The listing's own summary line counts the same.
        const std::string summary = std::to_string(c["summary"]["files"].get<int>()) + " files, " +
                                    std::to_string(c["summary"]["bytes"].get<long>()) +
                                    " bytes, 1 will fail\n";
        EXPECT_NE(plain_list.out.find(summary), std::string::npos) << plain_list.out;
        EXPECT_EQ(c["summary"]["failing"], 1);
        // An undamaged disc: no damage anywhere, and an empty list of runs for every file that
        // is copied.
        EXPECT_EQ(c["summary"]["damaged"], 0);
        EXPECT_EQ(c["summary"]["unreadable_bytes"], 0);
        EXPECT_EQ(c["directory_damage"], json::array());

        // Every file that was copied is what cpmtools reads back, hash for hash.
        const json& files = c["files"];
        ASSERT_EQ(files.size(), 6u);
        for (const json& f : files) {
            SCOPED_TRACE(f.dump());
            if (f["result"] == "fails") {
                EXPECT_EQ(f["error"], "File exists.");
                EXPECT_TRUE(f["bytes"].is_null());
                EXPECT_TRUE(f["damage"].is_null());
                EXPECT_TRUE(f["sha1"].is_null());
                EXPECT_TRUE(f["crc32"].is_null());
                continue;
            }
            EXPECT_TRUE(f["error"].is_null());
            EXPECT_EQ(f["damage"], json::array());
            if (f["user"] == 5) {
                continue; // a name cpmtools cannot be given; its bytes are checked below
            }
            std::string name = f["name"];
            std::string cpm;
            for (char ch : name) {
                if (ch != ' ') {
                    cpm += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                }
            }
            if (cpm.back() == '.') {
                cpm.pop_back();
            }
            const auto got = at.cpm_get(at.file("out.dsk"), "quarneld-default",
                                        std::to_string(f["user"].get<int>()) + ":" + cpm);
            ASSERT_TRUE(got.has_value()) << cpm;
            EXPECT_EQ(f["bytes"], got->size());
            testutil::write_file(at.file("got.bin"), *got);
            EXPECT_EQ(f["sha1"], sha1sum(at, "got.bin"));
            EXPECT_EQ(f["crc32"], crc32_of(at, "got.bin"));
        }

        // The file of odd bytes: shown safely, its raw bytes in hex, its attributes.
        const json& odd = files[5];
        EXPECT_EQ(odd["user"], 5);
        EXPECT_EQ(odd["name"], "ODD?NAME.DAT");
        EXPECT_EQ(odd["name_hex"], "4f444407ce414d45c441d4");
        EXPECT_EQ(odd["attributes"]["read_only"], true);
        EXPECT_EQ(odd["attributes"]["system"], false);
        EXPECT_EQ(odd["attributes"]["archive"], true);
        EXPECT_EQ(odd["bytes"], 77);

        // The header as the listing names it.
        const json& prog = files[0];
        EXPECT_EQ(prog["name"], "PROG    .BAS");
        if (opts.empty()) {
            EXPECT_TRUE(prog["header"].is_null());
            EXPECT_EQ(prog["bytes"], 1000);
        } else {
            EXPECT_EQ(prog["header"], json({{"kind", "plus3dos"}, {"type", 0}}));
            EXPECT_EQ(prog["bytes"], 1000 - 7 + 128);
            EXPECT_EQ(files[1]["header"]["kind"], "unchanged");
            EXPECT_EQ(files[4]["header"],
                      json({{"kind", "unchanged"}, {"reason", "shorter than its header"}}));
        }

        // Standard error's lines, split into warnings and the rest, in order.
        std::vector<std::string> warnings;
        std::vector<std::string> messages;
        for (const std::string& line : testutil::lines_of(conv.err)) {
            (line.rfind("Warning:", 0) == 0 ? warnings : messages).push_back(line);
        }
        EXPECT_EQ(c["warnings"], json(warnings));
        EXPECT_EQ(c["messages"], json(messages));
        EXPECT_EQ(warnings.size(), 1u);
        EXPECT_EQ(messages.size(), 2u); // the skipped label and the failed file
    }
}

// The manual page's jq examples of the report, on real reports.
TEST(JsonReport, ManualExamplesWithJq) {
    peer_dir at;
    ASSERT_EQ(sf::write_image(rich_disc(), at.file("a.dsk")), DSK_ERR_OK);
    sf::disc clean = sf::make_disc(sf::layout::standard);
    ASSERT_GE(sf::add_file(clean, 3, "ONLY", "TXT", sf::pattern(10, 9)), 0);
    ASSERT_EQ(sf::write_image(clean, at.file("b.dsk")), DSK_ERR_OK);

    const auto user3 =
        at.run(quote(testutil::quarneld_bin()) +
               " -json --list a.dsk | jq -r '.files[] | select(.user == 3) | .name'");
    EXPECT_EQ(user3.out, "BIG     .DAT\nEMPTY   .   \n");

    fs::create_directory(at.file("out"));
    const auto failing = at.run(
        "for f in a.dsk b.dsk; do " + quote(testutil::quarneld_bin()) +
        " -json \"$f\" \"out/$f\"; done | jq -r 'select(.summary.failing > 0) | .source.path as $p "
        "| .files[] | select(.result == \"fails\") | \"\\($p): \\(.user):\\(.name) \\(.error)\"'");
    EXPECT_EQ(failing.out, "a.dsk: 0:README  .TXT File exists.\n");

    const auto catalogue =
        at.run(quote(testutil::quarneld_bin()) +
               " -json --list b.dsk | jq -r '.files[] | select(.sha1) | \"\\(.sha1)  "
               "\\(.user):\\(.name)\"'");
    testutil::write_file(at.file("only.txt"), sf::pattern(10, 9));
    EXPECT_EQ(catalogue.out, sha1sum(at, "only.txt") + "  3:ONLY    .TXT\n");
}

// Runs that end with status 1 still give their report, with the status inside, and say on
// standard error exactly what they say without -json.
TEST(JsonReport, FailedRunsGiveTheirReportToo) {
    peer_dir at;
    ASSERT_EQ(sf::write_image(rich_disc(), at.file("src.dsk")), DSK_ERR_OK);
    struct row {
        const char* what;
        std::string env;
        std::string args;
        bool source_opened;
    };
    const std::vector<row> rows = {
        {"missing source", "", "missing.dsk out.dsk", false},
        {"missing source, listing", "", "--list missing.dsk", false},
        {"output folder missing", "", "src.dsk no-such/out.dsk", true},
        {"unknown output type", "", "-otype nosuchtype src.dsk out.dsk", true},
        {"bad SOURCE_DATE_EPOCH", "SOURCE_DATE_EPOCH=soon ", "src.dsk out.dsk", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string bin = quote(testutil::quarneld_bin());
        const auto plain = at.run(r.env + bin + " " + r.args);
        const auto with = at.run(r.env + bin + " -json " + r.args);
        EXPECT_EQ(plain.status, 1);
        EXPECT_EQ(with.status, 1);
        EXPECT_EQ(with.err, plain.err);
        ASSERT_TRUE(one_json_line(at, with.out));
        const json j = json::parse(with.out);
        EXPECT_EQ(j["status"], 1);
        EXPECT_EQ(j["messages"], json(testutil::lines_of(plain.err)));
        EXPECT_EQ(j["source"]["type"].is_null(), !r.source_opened);
        if (!j["output"].is_null()) {
            EXPECT_EQ(j["output"]["written"], false);
            EXPECT_TRUE(j["output"]["bytes"].is_null());
            EXPECT_TRUE(j["output"]["sha1"].is_null());
            EXPECT_TRUE(j["output"]["crc32"].is_null());
        }
        EXPECT_FALSE(fs::exists(at.file("out.dsk")));
    }

    // --help and --version take no other option: -json with them is a wrong command line.
    for (const char* args : {"--help -json", "-json --version"}) {
        const auto r = at.run(quote(testutil::quarneld_bin()) + " " + args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("Syntax: QUARNELD {options} infile.dsk outfile.dsk\n", 0), 0u);
    }
}

// A crash of LibDsk while it opens or reads the source still gives the report, prepared
// before the open: status 1, the crash message among its messages, as the conversion and the
// listing say it without -json.
TEST(JsonReport, CrashOfLibDskOnTheSourceGivesTheReport) {
    peer_dir at;
    const std::string env = fixed_env + testutil::crash_asan_options +
                            " LSAN_OPTIONS=detect_leaks=0 timeout 60 " +
                            quote(testutil::quarneld_bin()) + " ";
    for (const char* name : {"copyqm-crash.cqm", "edsk-size-code.dsk"}) {
        const std::string source = quote(std::string(LIBDSK_DEFECTS) + "/" + name);
        for (const std::string mode : {"", "--list "}) {
            SCOPED_TRACE(std::string(name) + " " + mode);
            const std::string out = mode.empty() ? " out.dsk" : "";
            const auto plain = at.run(env + mode + source + out);
            const auto with = at.run(env + "-json " + mode + source + out);
            EXPECT_EQ(plain.status, 1);
            EXPECT_EQ(plain.err, "Can't open " + std::string(LIBDSK_DEFECTS) + "/" + name +
                                     ": LibDsk crashed reading this image.\n");
            EXPECT_EQ(with.status, 1);
            EXPECT_EQ(with.err, plain.err);
            ASSERT_TRUE(one_json_line(at, with.out));
            const json j = json::parse(with.out);
            EXPECT_EQ(j["status"], 1);
            EXPECT_EQ(j["mode"], mode.empty() ? "convert" : "list");
            EXPECT_EQ(j["messages"], json(testutil::lines_of(plain.err)));
            EXPECT_FALSE(fs::exists(at.file("out.dsk")));
        }
    }
}

// A report that standard output does not take whole (a full device, a closed standard
// output, a reader that has gone) is a failure of the run, said on standard error, status 1,
// also when the conversion itself succeeded: the output stays written.
TEST(JsonReport, ReportThatCannotBeWrittenFailsTheRun) {
    peer_dir at;
    ASSERT_EQ(sf::write_image(rich_disc(), at.file("src.dsk")), DSK_ERR_OK);
    const std::string bin = fixed_env + quote(testutil::quarneld_bin());
    const auto plain = at.run(bin + " src.dsk plain.dsk");
    ASSERT_EQ(plain.status, 0);
    const std::string plain_err = plain.err;
    const struct {
        const char* what;
        const char* redirect;
        int error;
    } rows[] = {
        {"full device", " >/dev/full", ENOSPC},
        {"closed standard output", " >&-", EBADF},
        {"reader gone", " | true", EPIPE},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        fs::remove(at.file("out.dsk"));
        // The pipe's status is the program's; the reader is gone before the report comes.
        const auto run = at.run("bash -c 'set -o pipefail; " + bin + " -json src.dsk out.dsk" +
                                r.redirect + "'");
        EXPECT_EQ(run.status, 1);
        // The run's own lines, then the failure, last.
        EXPECT_EQ(run.err,
                  plain_err + "Cannot write the JSON report: " + std::strerror(r.error) + "\n");
        EXPECT_TRUE(testutil::read_file(at.file("out.dsk")) ==
                    testutil::read_file(at.file("plain.dsk")));
    }
}

// Each byte of a path that is not part of valid UTF-8 becomes U+FFFD; valid UTF-8 stays.
// The disc's own hash: the same disc in every container LibDsk reads gives the SHA-1 that
// sha1sum gives for its raw image, and one byte more or less of one sector gives another.
TEST(JsonReport, DiscSha1IsTheRawImagesWhateverTheContainer) {
    peer_dir at;
    const sf::disc d = rich_disc();
    ASSERT_EQ(sf::write_image(d, at.file("src.img"), "raw"), DSK_ERR_OK);
    ASSERT_EQ(fs::file_size(at.file("src.img")), 163840u);
    const std::string raw_sha1 = sha1sum(at, "src.img");
    ASSERT_EQ(sf::write_image(d, at.file("src.dsk"), "dsk"), DSK_ERR_OK);
    ASSERT_TRUE(damaged::write_edsk(d, at.file("src.edsk"), {}));
    ASSERT_TRUE(damaged::write_imd(d, at.file("src.imd"), {}));
    ASSERT_EQ(sf::write_image(d, at.file("src.dsk.sq"), "dsk", "sq"), DSK_ERR_OK);
    sf::disc other = d;
    std::vector<uint8_t> changed(sf::sector_size, sf::filler);
    changed[100] = 0xE4;
    ASSERT_EQ(sf::set_sector(other, 39, 15, changed), 0); // a free sector, one byte apart
    ASSERT_EQ(sf::write_image(other, at.file("other.dsk"), "dsk"), DSK_ERR_OK);

    struct row {
        std::string args;
        bool same;
    };
    const std::vector<row> rows{
        {"src.img out.dsk", true},          {"--list src.img", true},
        {"src.dsk out.dsk", true},          {"src.edsk out.dsk", true},
        {"-salvage src.imd out.dsk", true}, {"src.dsk.sq out.dsk", true},
        {"--list -cpm src.dsk", true}, // the layout does not change the disc
        {"other.dsk out.dsk", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args);
        const auto run = quarneld(at, "-json " + r.args);
        ASSERT_TRUE(one_json_line(at, run.out));
        const json j = json::parse(run.out);
        EXPECT_EQ(j["source"]["disc_sha1"] == raw_sha1, r.same) << j["source"]["disc_sha1"];
        EXPECT_EQ(j["source"]["disc_complete"], true);
    }

    // A disc with a sector that does not read: not complete, and the hash covers the pattern.
    ASSERT_TRUE(damaged::write_edsk(
        d, at.file("bad.edsk"),
        std::vector<damaged::edsk_sector_fault>{{{39, 15}, damaged::edsk_fault::missing_id}}));
    const json bad = json::parse(quarneld(at, "-json --list bad.edsk").out);
    EXPECT_EQ(bad["source"]["disc_complete"], false);
    std::vector<uint8_t> raw = testutil::read_file(at.file("src.img"));
    const std::vector<uint8_t> fill = damaged::bad_sector_fill(sf::sector_size);
    std::copy(fill.begin(), fill.end(), raw.end() - sf::sector_size);
    testutil::write_file(at.file("filled.img"), raw);
    EXPECT_EQ(bad["source"]["disc_sha1"], sha1sum(at, "filled.img"));
}

// The image file as placed: its size, and what sha1sum and a CRC-32 give, for several types.
TEST(JsonReport, OutputHashIsTheImageFileAsPlaced) {
    peer_dir at;
    ASSERT_EQ(sf::write_image(rich_disc(), at.file("src.dsk")), DSK_ERR_OK);
    for (const std::string opts :
         {"", "-otype edsk ", "-otype raw -720 ", "-ocomp sq ", "-dos -180 ", "-otype imd "}) {
        SCOPED_TRACE(opts);
        const auto run = quarneld(at, "-json " + opts + "src.dsk out.img");
        ASSERT_TRUE(one_json_line(at, run.out));
        const json j = json::parse(run.out);
        ASSERT_EQ(j["status"], 0) << run.err;
        EXPECT_EQ(j["output"]["bytes"], fs::file_size(at.file("out.img")));
        EXPECT_EQ(j["output"]["sha1"], sha1sum(at, "out.img"));
        const auto crc = at.run("python3 -c 'import sys, zlib; print(\"%08x\" % "
                                "zlib.crc32(open(sys.argv[1], \"rb\").read()))' out.img");
        EXPECT_EQ(j["output"]["crc32"].get<std::string>() + "\n", crc.out);
    }
}

TEST(JsonReport, PathsThatAreNotUtf8) {
    peer_dir at;
    // A sequence that breaks at its second byte (C3 2D), one that is a surrogate (ED A0 80), one
    // that breaks at its third byte (E2 82 28): one U+FFFD for each byte that belongs to none.
    const std::string bad = "bad\xff\xfe\xc3-caf\xc3\xa9\xed\xa0\x80-\xe2\x82(.dsk";
    const std::string fffd = "\xef\xbf\xbd";
    const std::string shown = "bad" + fffd + fffd + fffd + "-caf\xc3\xa9" + fffd + fffd + fffd +
                              "-" + fffd + fffd + "(.dsk";
    ASSERT_EQ(sf::write_image(rich_disc(), at.file(bad)), DSK_ERR_OK);
    const auto r = quarneld(at, "-json " + quote(bad) + " " + quote("out-" + bad));
    EXPECT_EQ(r.status, 0);
    ASSERT_TRUE(one_json_line(at, r.out));
    const json j = json::parse(r.out);
    EXPECT_EQ(j["source"]["path"], shown);
    EXPECT_EQ(j["output"]["path"], "out-" + shown);
    EXPECT_EQ(j["argv"][2], shown);
    // The warning names the source too, with the same replacement in the report.
    ASSERT_EQ(j["warnings"].size(), 1u);
    EXPECT_EQ(j["warnings"][0].get<std::string>().rfind("Warning: " + shown + ": ", 0), 0u);
    // jq, a parser of its own, reads it as well.
    EXPECT_EQ(at.run("jq -r .source.path report.json").out, shown + "\n");
}

// name_hex is the name as the source stores it, whatever the output disc makes of it
// (lower case raised, '*' and '?' as '_'); "name" is the name on the output disc.
TEST(JsonReport, NameHexHoldsTheNameAsStored) {
    peer_dir at;
    sf::disc d = sf::make_disc(sf::layout::standard);
    ASSERT_GE(sf::add_file(d, 0, "lo*er?", "t?t", sf::pattern(10, 1)), 0);
    ASSERT_GE(sf::add_file(d, 0, "*", "", sf::pattern(20, 2)), 0);
    ASSERT_EQ(sf::write_image(d, at.file("src.dsk")), DSK_ERR_OK);
    for (const char* args : {"src.dsk out.dsk", "--list src.dsk"}) {
        SCOPED_TRACE(args);
        const auto r = quarneld(at, std::string("-json ") + args);
        ASSERT_TRUE(one_json_line(at, r.out));
        const json j = json::parse(r.out);
        ASSERT_EQ(j["files"].size(), 2u);
        EXPECT_EQ(j["files"][0]["name"], "LO_ER_  .T_T");
        EXPECT_EQ(j["files"][0]["name_hex"], "6c6f2a65723f2020743f74");
        EXPECT_EQ(j["files"][1]["name"], "_       .   ");
        EXPECT_EQ(j["files"][1]["name_hex"], "2a202020202020202020"
                                             "20");
    }
    EXPECT_EQ(at.run("cpmls -f quarneld-default -T dsk out.dsk").out, "0:\n_\nlo_er_.t_t\n");
}

// A 180K disc keeps no label: the source's labels are reported as skipped, and the output
// holds none.
TEST(JsonReport, LabelsOfA180kConversionAreSkipped) {
    peer_dir at;
    ASSERT_EQ(sf::write_image(rich_disc(), at.file("src.dsk")), DSK_ERR_OK);
    const auto r = quarneld(at, "-json -180 src.dsk out.dsk");
    EXPECT_EQ(r.status, 0);
    ASSERT_TRUE(one_json_line(at, r.out));
    const json j = json::parse(r.out);
    ASSERT_EQ(j["labels"].size(), 2u);
    EXPECT_EQ(j["labels"][0]["name"], "RICHDISC   ");
    EXPECT_EQ(j["labels"][0]["result"], "skipped");
    EXPECT_EQ(j["labels"][1]["result"], "skipped");
    EXPECT_EQ(at.run("cpmls -f quarneld-180 -T dsk -l out.dsk").out.find("RICHDISC"),
              std::string::npos);
}

// Two hundred conversions at once, eight at a time, one report each: every report is whole
// and valid, and each says its own run.
TEST(JsonReport, TwoHundredDiscsInParallel) {
    peer_dir at;
    fs::create_directory(at.file("in"));
    fs::create_directory(at.file("out"));
    fs::create_directory(at.file("json"));
    for (int i = 0; i < 200; ++i) {
        sf::disc d = sf::make_disc(sf::layout::standard);
        ASSERT_GE(sf::add_file(d, 0, "F" + std::to_string(i), "DAT",
                               sf::pattern(static_cast<std::size_t>(100 + 97 * i),
                                           static_cast<uint32_t>(i))),
                  0);
        ASSERT_EQ(sf::write_image(d, at.file("in/d" + std::to_string(i) + ".dsk")), DSK_ERR_OK);
    }
    const auto r = at.run("cd in && ls | timeout 240 xargs -P8 -I{} sh -c " +
                          quote(fixed_env + quote(testutil::quarneld_bin()) +
                                " -json {} ../out/{} > ../json/{}.json"));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto check =
        at.run("timeout 120 python3 -c " +
               quote("import json, os, sys\n"
                     "n = 0\n"
                     "for name in sorted(os.listdir('json')):\n"
                     "    text = open('json/' + name, 'rb').read().decode('utf-8')\n"
                     "    assert text.endswith('\\n') and text.count('\\n') == 1, name\n"
                     "    j = json.loads(text)\n"
                     "    assert j['status'] == 0 and j['output']['written'], name\n"
                     "    assert j['source']['path'] == name[:-5], name\n"
                     "    assert len(j['files']) == 1 and j['files'][0]['result'] == 'ok', name\n"
                     "    i = int(name[1:-9])\n"
                     "    assert j['files'][0]['bytes'] == 100 + 97 * i, name\n"
                     "    n += 1\n"
                     "print(n)\n"));
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.out, "200\n");
}

} // namespace
