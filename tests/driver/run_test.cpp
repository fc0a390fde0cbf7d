// SPDX-License-Identifier: GPL-3.0-or-later
// The run: error texts, the console message and exit status of every failing step, the
// progress display, SOURCE_DATE_EPOCH, the guard that keeps the output from overwriting
// the source, endless sources, and whole runs of the real binary read back by cpmtools.

#include "driver/driver.h"

#include "common/errors.h"
#include "cpmdisc/cpmdisc.h"
#include "dskfault.h"
#include "peers.h"
#include "run_main.h"
#include "srcfixture.h"
#include "test_formats.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace sf = srcfixture;
using dskfault::call;
using testutil::quote;
using testutil::run_main;
using testutil::temp_dir;
using testutil::test_format;

// The default output disc: one reserved track of nine 512-byte sectors, then the directory
// of 192 entries; no file data lies before the directory's end.
constexpr uint32_t default_dir_sector = 9;
constexpr std::size_t default_sector_size = 512;
constexpr std::size_t default_dir_entries = 192;

std::string libdsk_text(dsk_err_t code) {
    return dsk_strerror(code);
}

// Sets or clears an environment variable for one test and puts the old value back after.
class env_override {
  public:
    explicit env_override(const char* name) : name_(name) {
        if (const char* old = std::getenv(name); old != nullptr) {
            saved_ = old;
        }
    }
    ~env_override() {
        if (saved_) {
            setenv(name_, saved_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
        tzset();
    }
    env_override(const env_override&) = delete;
    env_override& operator=(const env_override&) = delete;
    void set(const char* value) {
        setenv(name_, value, 1);
        tzset();
    }
    void clear() {
        unsetenv(name_);
        tzset();
    }

  private:
    const char* name_;
    std::optional<std::string> saved_;
};

// A source disc in the default layout: a label, three files under two users.
sf::disc sample_disc() {
    sf::disc d = sf::make_disc(sf::layout::standard);
    EXPECT_GE(sf::set_label(d, "DRIVERTEST"), 0);
    const std::string text = "A short text file.\r\nSecond line.\r\n\x1a";
    EXPECT_GE(sf::add_file(d, 0, "README", "TXT",
                           std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())),
              0);
    EXPECT_GE(sf::add_file(d, 0, "DATA", "BIN", sf::pattern(20000, 7)), 0);
    EXPECT_GE(sf::add_file(d, 3, "GAME", "BAS", sf::pattern(1500, 9)), 0);
    return d;
}

// Writes the sample source disc as a DSK image. Call it before dskfault::reset(): the
// builder's own LibDsk calls pass through the wrappers too.
std::string write_source(const temp_dir& dir, const std::string& name = "src.dsk") {
    const std::string path = dir.file(name);
    EXPECT_EQ(sf::write_image(sample_disc(), path, "dsk"), DSK_ERR_OK);
    return path;
}

// ---------------------------------------------------------------------------------------
// error_text

TEST(DriverErrorText, ProgramCodes) {
    struct text_row {
        int code;
        const char* text;
    };
    const text_row table[] = {
        {quarneld::ERR_DISKFULL, "Disk full."},
        {quarneld::ERR_DIRFULL, "Directory full."},
        {quarneld::ERR_EXISTS, "File exists."},
        {quarneld::ERR_ALIGN, "DOS clusters don't align with CP/M blocks."},
        {101, "Disk full."},
        {104, "DOS clusters don't align with CP/M blocks."},
        {0, "No error."},
        {105, "Unknown error."},
    };
    for (const text_row& r : table) {
        SCOPED_TRACE(r.code);
        EXPECT_STREQ(quarneld::error_text(r.code), r.text);
    }
}

TEST(DriverErrorText, LibDskCodesGiveLibDskText) {
    const dsk_err_t codes[] = {DSK_ERR_NOTME,   DSK_ERR_BADPTR, DSK_ERR_NOMEM,  DSK_ERR_NODRVR,
                               DSK_ERR_DATAERR, DSK_ERR_NOTRDY, DSK_ERR_RDONLY, DSK_ERR_NOADDR};
    for (dsk_err_t c : codes) {
        SCOPED_TRACE(c);
        EXPECT_EQ(std::string(quarneld::error_text(c)), libdsk_text(c));
        // A code LibDsk knows has a text of its own.
        EXPECT_NE(std::string(quarneld::error_text(c)), "Unknown error.");
    }
}

// ---------------------------------------------------------------------------------------
// Progress display

TEST(DriverProgress, CallbacksWriteTheirLines) {
    testing::internal::CaptureStdout();
    quarneld::report_msg("Some text");
    quarneld::report_end();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Some text\r\r" + std::string(79, ' ') + "\r");
}

std::string creation_progress(int tracks) {
    std::string s;
    for (int t = 0; t < tracks; ++t) {
        s += "Formatting track " + std::to_string(t) + "/" + std::to_string(tracks) + "\r";
    }
    return s + "Writing boot sector\r" + "\r" + std::string(79, ' ') + "\r";
}

TEST(DriverProgress, FormattingAndBootSectorLines) {
    struct size_row {
        std::vector<std::string> opts;
        int tracks;
    };
    const size_row table[] = {{{}, 40}, {{"-180"}, 40}, {{"-720"}, 160}, {{"-dos"}, 160}};
    temp_dir dir;
    const std::string src = write_source(dir);
    int n = 0;
    for (const size_row& r : table) {
        SCOPED_TRACE(r.tracks);
        std::vector<std::string> args = r.opts;
        args.push_back(src);
        args.push_back(dir.file("out" + std::to_string(n++) + ".dsk"));
        const testutil::run_result res = run_main(args);
        EXPECT_EQ(res.status, 0);
        const std::string expected = creation_progress(r.tracks);
        const auto at = res.out.find(expected);
        ASSERT_NE(at, std::string::npos) << res.out;
        // Shown once, and no other track count anywhere.
        EXPECT_EQ(res.out.find(expected, at + 1), std::string::npos);
        EXPECT_EQ(res.out.find("Formatting track " + std::to_string(r.tracks) + "/"),
                  std::string::npos);
        EXPECT_EQ(res.out.find('\n'), std::string::npos);
    }
}

// ---------------------------------------------------------------------------------------
// Failures of the run steps

// The source's sectors are each read once: without -json only the directory and the files'
// blocks; with -json every one of the 640 (for the disc's hash), and the walk then reads none
// of them again.
TEST(DriverSourceReads, EachSectorOnceAndTheWholeDiscOnlyWithJson) {
    temp_dir dir;
    const std::string src = write_source(dir);
    for (const bool json : {false, true}) {
        for (const bool list : {false, true}) {
            SCOPED_TRACE(std::string(json ? "-json " : "") + (list ? "--list" : "conversion"));
            std::vector<std::string> args;
            if (json) {
                args.push_back("-json");
            }
            if (list) {
                args.insert(args.end(), {"--list", src});
            } else {
                args.insert(args.end(), {src, dir.file("out.dsk")});
            }
            dskfault::reset();
            const testutil::run_result r = run_main(args);
            EXPECT_EQ(r.status, 0) << r.err;
            std::map<std::tuple<uint32_t, uint32_t, uint32_t>, int> reads;
            for (const dskfault::record& c : dskfault::log()) {
                if (c.kind == call::pread) {
                    ++reads[{c.a, c.b, c.c}];
                }
            }
            for (const auto& [sector, n] : reads) {
                EXPECT_EQ(n, 1) << "c" << std::get<0>(sector) << " s" << std::get<2>(sector);
            }
            if (json) {
                EXPECT_EQ(reads.size(), 640u);
            } else {
                EXPECT_GT(reads.size(), 16u); // the directory and some blocks
                EXPECT_LT(reads.size(), 640u);
            }
        }
    }
}

TEST(DriverRunFailure, MissingSource) {
    temp_dir dir;
    const std::string src = dir.file("missing.dsk");
    const std::string out = dir.file("out.dsk");
    dskfault::reset();
    const testutil::run_result r = run_main({src, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Can't open " + src + ": " + std::strerror(ENOENT) + "\n");
    EXPECT_EQ(dskfault::count(call::creat), 0);
    EXPECT_FALSE(fs::exists(out));
}

TEST(DriverRunFailure, InjectedOpenFailure) {
    temp_dir dir;
    const std::string src = write_source(dir);
    const std::string out = dir.file("out.dsk");
    dskfault::reset();
    dskfault::fail_nth(call::open, 1, DSK_ERR_NOTRDY);
    const testutil::run_result r = run_main({src, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Can't open " + src + ": " + libdsk_text(DSK_ERR_NOTRDY) + "\n");
    EXPECT_EQ(dskfault::count(call::pread), 0);
    EXPECT_EQ(dskfault::count(call::creat), 0);
    EXPECT_EQ(dskfault::count(call::close), 0); // nothing was opened
    EXPECT_FALSE(fs::exists(out));
}

TEST(DriverRunFailure, DirectoryReadFailureClosesTheSource) {
    temp_dir dir;
    const std::string src = write_source(dir);
    const auto before = testutil::read_file(src);
    // The first and the last of the sixteen directory sectors.
    for (int n : {1, 16}) {
        SCOPED_TRACE(n);
        const std::string out = dir.file("out" + std::to_string(n) + ".dsk");
        dskfault::reset();
        dskfault::fail_nth(call::pread, n, DSK_ERR_DATAERR);
        const testutil::run_result r = run_main({src, out});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Can't open " + src + ": " + libdsk_text(DSK_ERR_DATAERR) + "\n");
        EXPECT_EQ(dskfault::count(call::pread), n); // the read stops at the failure
        EXPECT_EQ(dskfault::count(call::close), 1);
        EXPECT_EQ(dskfault::count(call::creat), 0);
        EXPECT_FALSE(fs::exists(out));
    }
    EXPECT_EQ(testutil::read_file(src), before);
}

TEST(DriverRunFailure, InjectedCreateFailure) {
    temp_dir dir;
    const std::string src = write_source(dir);
    const std::string out = dir.file("out.dsk");
    dskfault::reset();
    dskfault::fail_nth(call::creat, 1, DSK_ERR_RDONLY);
    const testutil::run_result r = run_main({src, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Can't create " + out + ": " + libdsk_text(DSK_ERR_RDONLY) + "\n");
    EXPECT_EQ(dskfault::count(call::close), 1); // the source
    EXPECT_EQ(dskfault::count(call::alform), 0);
    EXPECT_EQ(dskfault::count(call::lwrite), 0);
    EXPECT_FALSE(fs::exists(out));
}

TEST(DriverRunFailure, EmptyOutputTypeIsPassedOnAndRefusedByLibDsk) {
    temp_dir dir;
    const std::string src = write_source(dir);
    const std::string out = dir.file("out.dsk");
    dskfault::reset();
    const testutil::run_result r = run_main({"-otype=", src, out});
    EXPECT_EQ(r.status, 1);
    // LibDsk's text for an unknown driver name (this build has no full stop after it).
    EXPECT_EQ(libdsk_text(DSK_ERR_NODRVR).rfind("Requested driver not found", 0), 0u);
    EXPECT_EQ(r.err, "Can't create " + out + ": " + libdsk_text(DSK_ERR_NODRVR) + "\n");
    EXPECT_EQ(dskfault::count(call::creat), 1);
    EXPECT_EQ(dskfault::count(call::alform), 0);
    EXPECT_FALSE(fs::exists(out));
}

// LibDsk 1.5.9 crashes creating an apridisk image; the run refuses the type instead, through
// the real binary so that a crash would show as a signal, not a status.
TEST(DriverRunFailure, OutputTypeThatCrashesLibDskIsRefused) {
    temp_dir dir;
    const std::string src = write_source(dir);
    const std::string out = dir.file("out.img");
    const testutil::run_result r =
        testutil::run(testutil::quote(testutil::quarneld_bin()) + " -otype apridisk " +
                      testutil::quote(src) + " " + testutil::quote(out));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Can't create " + out + ": LibDsk cannot create images of this type.\n");
    EXPECT_FALSE(fs::exists(out));
}

// Index (1-based) of the k-th write of logical sector `sector` in a run's log, or 0.
int nth_write_of(const std::vector<uint32_t>& written, uint32_t sector, int k) {
    int seen = 0;
    for (std::size_t i = 0; i < written.size(); ++i) {
        if (written[i] == sector && ++seen == k) {
            return static_cast<int>(i) + 1;
        }
    }
    return 0;
}

TEST(DriverRunFailure, DirectoryWriteFailureAtClose) {
    temp_dir dir;
    const std::string src = write_source(dir);
    // A clean run first, to find when the directory's first sector is written (only at
    // close: no file data goes there).
    dskfault::reset();
    ASSERT_EQ(run_main({src, dir.file("clean.dsk")}).status, 0);
    const int n = nth_write_of(dskfault::written_sectors(), default_dir_sector, 1);
    ASSERT_GT(n, 1);

    const std::string out = dir.file("out.dsk");
    dskfault::reset();
    dskfault::fail_nth(call::lwrite, n, DSK_ERR_DATAERR);
    const testutil::run_result r = run_main({src, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Cannot close " + out + ": " + libdsk_text(DSK_ERR_DATAERR) + "\n");
    EXPECT_EQ(dskfault::count(call::lwrite), n); // nothing more written after the failure
    EXPECT_EQ(dskfault::count(call::close), 2);  // the output image is still closed
}

TEST(DriverRunFailure, OutputCloseFailure) {
    temp_dir dir;
    const std::string src = write_source(dir);
    dskfault::reset();
    ASSERT_EQ(run_main({src, dir.file("clean.dsk")}).status, 0);
    ASSERT_EQ(dskfault::count(call::close), 2); // the source, then the output

    const std::string out = dir.file("out.dsk");
    dskfault::reset();
    dskfault::fail_nth(call::close, 2, DSK_ERR_SYSERR);
    const testutil::run_result r = run_main({src, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Cannot close " + out + ": " + libdsk_text(DSK_ERR_SYSERR) + "\n");
}

TEST(DriverRunFailure, SourceCloseFailureIsNotLookedAt) {
    temp_dir dir;
    const std::string src = write_source(dir);
    const std::string out = dir.file("out.dsk");
    dskfault::reset();
    dskfault::fail_nth(call::close, 1, DSK_ERR_SYSERR);
    const testutil::run_result r = run_main({src, out});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(dskfault::count(call::close), 2);
    EXPECT_TRUE(fs::exists(out));
}

TEST(DriverRunFailure, DosOverlayFailureKeepsStatusZero) {
    temp_dir dir;
    const std::string src = write_source(dir);
    // The overlay's first write is the second write of the boot sector (logical sector 0);
    // the first one is made when the disc is created.
    dskfault::reset();
    ASSERT_EQ(run_main({"-dos", src, dir.file("clean.dsk")}).status, 0);
    const int n = nth_write_of(dskfault::written_sectors(), 0, 2);
    ASSERT_GT(n, 1);

    const std::string out = dir.file("out.dsk");
    dskfault::reset();
    dskfault::fail_nth(call::lwrite, n, DSK_ERR_DATAERR);
    const testutil::run_result r = run_main({"-dos", src, out});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Cannot do DOS sync on " + out + ": " + libdsk_text(DSK_ERR_DATAERR) + "\n");
    EXPECT_EQ(dskfault::count(call::close), 2);

    // The CP/M side was still written and closed.
    fs::copy_file(testutil::diskdefs_path(), dir.file("diskdefs"));
    const auto fsck =
        testutil::run("fsck.cpm -n -f quarneld-720 -T dsk " + quote(out), dir.path().string());
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
}

// A file that fails does not fail the run: the others are copied and the disc is whole.
TEST(DriverRunFailure, RunWithAFailingFileEndsWithStatusZero) {
    const std::vector<uint8_t> a = sf::pattern(2000, 71);
    const std::vector<uint8_t> b = sf::pattern(5000, 72);
    sf::disc d = sf::make_disc(sf::layout::standard);
    ASSERT_GE(sf::add_file(d, 2, "FIRST", "DAT", a), 0);
    ASSERT_GE(sf::add_file(d, 2, "SECOND", "DAT", b), 0);
    testutil::peer_dir at;
    ASSERT_EQ(sf::write_image(d, at.file("src.dsk")), DSK_ERR_OK);
    // 16 reads for the directory, 8 for FIRST, then the third sector of SECOND.
    dskfault::reset();
    dskfault::fail_nth(call::pread, 16 + 8 + 3, DSK_ERR_DATAERR);
    const auto r = run_main({at.file("src.dsk"), at.file("out.dsk")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, std::string("Failed to convert file: <2>SECOND  .DAT (") +
                         dsk_strerror(DSK_ERR_DATAERR) + ")\n");
    const char* format = test_format("default").diskdef;
    EXPECT_EQ(at.fsck("out.dsk", format), "");
    EXPECT_EQ(at.cpm_get("out.dsk", format, "2:first.dat"), a);
    EXPECT_EQ(at.cpm_get("out.dsk", format, "2:second.dat"), std::nullopt);
}

// The DOS overlay failing (its boot record unwritable) leaves a CP/M disc without its DOS
// view, and the JSON report says so.
TEST(DriverRunFailure, JsonReportHasNoDosViewWhenTheOverlayFails) {
    testutil::peer_dir at;
    sf::disc d = sf::make_disc(sf::layout::standard);
    ASSERT_GE(sf::add_file(d, 0, "ONLY", "TXT", sf::pattern(3000, 1)), 0);
    ASSERT_EQ(sf::write_image(d, at.file("src.dsk")), DSK_ERR_OK);
    // The overlay's first write is the second write of the boot sector (logical sector 0);
    // the first one is made when the disc is created.
    dskfault::reset();
    const auto clean = run_main({"-json", "-dos", at.file("src.dsk"), at.file("a.dsk")});
    ASSERT_EQ(clean.status, 0);
    EXPECT_EQ(nlohmann::json::parse(clean.out)["output"]["dos"], true);
    const int n = nth_write_of(dskfault::written_sectors(), 0, 2);
    ASSERT_GT(n, 1);

    dskfault::reset();
    dskfault::fail_nth(call::lwrite, n, DSK_ERR_DATAERR);
    const auto r = run_main({"-json", "-dos", at.file("src.dsk"), at.file("b.dsk")});
    dskfault::reset();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Cannot do DOS sync on " + at.file("b.dsk") + ": Data error.\n");
    const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_EQ(j["output"]["dos"], false);
    EXPECT_EQ(j["output"]["written"], true);
}

// ---------------------------------------------------------------------------------------
// SOURCE_DATE_EPOCH

// The program's message for a SOURCE_DATE_EPOCH it cannot take, with the value shown so that
// no control byte reaches the terminal (bytes from 0x80 up, UTF-8 among them, as they are);
// status 1, and no image is opened or created.
TEST(DriverSourceDateEpoch, RefusalsSayWhyAndShowTheValueSafely) {
    constexpr const char* later = "SOURCE_DATE_EPOCH is later than 2099-12-31 23:59:59 UTC, the "
                                  "last moment a datestamp holds: ";
    constexpr const char* not_number =
        "SOURCE_DATE_EPOCH is not a whole number of seconds since 1970: ";
    struct row {
        std::string value;
        std::string message;
    };
    const row rows[] = {
        {"4102444800", std::string(later) + "4102444800\n"},
        {"99999999999999999999999", std::string(later) + "99999999999999999999999\n"},
        {"-1", std::string(not_number) + "-1\n"},
        {"", std::string(not_number) + "\n"},
        {"12\x1b[2J\x1b]0;pwned\x07", std::string(not_number) + "12?[2J?]0;pwned?\n"},
        {"4102444800\n", std::string(not_number) + "4102444800?\n"},
        {"\x7f\x01\x1f \xc3\xa9\x9b", std::string(not_number) + "??? \xc3\xa9\x9b\n"},
    };
    testutil::temp_dir dir;
    const std::string out = dir.file("out.dsk");
    testutil::env_override epoch("SOURCE_DATE_EPOCH");
    for (const row& r : rows) {
        SCOPED_TRACE("[" + r.value + "]");
        epoch.set(r.value);
        dskfault::reset();
        const testutil::run_result res = run_main({"no-such-source.dsk", out});
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.err, r.message);
        EXPECT_EQ(dskfault::count(dskfault::call::open), 0);
        EXPECT_EQ(dskfault::count(dskfault::call::creat), 0);
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

TEST(DriverSourceDateEpoch, MalformedValueStopsBeforeAnyImage) {
    temp_dir dir;
    const std::string src = write_source(dir);
    const std::string out = dir.file("out.dsk");
    env_override epoch("SOURCE_DATE_EPOCH");
    for (const char* value :
         {"abc", "-5", "", "99999999999999999999", "12abc", " 12", "+12", "1.5"}) {
        SCOPED_TRACE(std::string("[") + value + "]");
        epoch.set(value);
        dskfault::reset();
        const testutil::run_result r = run_main({src, out});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("SOURCE_DATE_EPOCH"), std::string::npos) << r.err;
        ASSERT_FALSE(r.err.empty());
        EXPECT_EQ(r.err.back(), '\n');
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1); // one line
        EXPECT_EQ(dskfault::count(call::open), 0);
        EXPECT_EQ(dskfault::count(call::creat), 0);
        EXPECT_FALSE(fs::exists(out));
    }
}

// The 192 directory entries of the default disc, from a raw copy of the image.
std::vector<uint8_t> default_directory(const std::string& image, const temp_dir& dir) {
    constexpr std::size_t dir_offset = default_dir_sector * default_sector_size;
    constexpr std::size_t dir_bytes = default_dir_entries * quarneld::entry_size;
    const auto raw = testutil::read_file(testutil::to_raw(image, dir));
    if (raw.size() < dir_offset + dir_bytes) {
        return {};
    }
    return {raw.begin() + dir_offset, raw.begin() + dir_offset + dir_bytes};
}

TEST(DriverSourceDateEpoch, SameMomentGivesIdenticalImages) {
    temp_dir dir;
    const std::string src = write_source(dir);
    env_override epoch("SOURCE_DATE_EPOCH");
    // A zone far from UTC: the stamps must not follow it.
    env_override tz("TZ");
    tz.set("XST-11");

    // 1700000000 is 14 November 2023 22:13:20 UTC, CP/M day 16754 (0x4172).
    epoch.set(testutil::fixed_epoch_text);
    const std::string a = dir.file("a.dsk");
    const std::string b = dir.file("b.dsk");
    ASSERT_EQ(run_main({src, a}).status, 0);
    ASSERT_EQ(run_main({src, b}).status, 0);
    EXPECT_EQ(testutil::read_file(a), testutil::read_file(b));

    const auto entries = default_directory(a, dir);
    ASSERT_FALSE(entries.empty());
    const uint8_t* label = nullptr;
    for (std::size_t e = 0; e + quarneld::entry_size <= entries.size(); e += quarneld::entry_size) {
        if (entries[e + quarneld::entry_at::user] == quarneld::user_label) {
            label = entries.data() + e;
            break;
        }
    }
    ASSERT_NE(label, nullptr);
    const std::vector<uint8_t> expected_stamp{0x72, 0x41, 0x22, 0x13};
    EXPECT_EQ(std::vector<uint8_t>(label + quarneld::label_at::create_stamp,
                                   label + quarneld::label_at::create_stamp + 4),
              expected_stamp);

    // Another moment gives another image, so the value really is what the stamps use.
    epoch.set("1000000000");
    const std::string c = dir.file("c.dsk");
    ASSERT_EQ(run_main({src, c}).status, 0);
    EXPECT_NE(testutil::read_file(a), testutil::read_file(c));
}

// ---------------------------------------------------------------------------------------
// The output is never the source

struct same_file_case {
    const char* name;
    // Makes the output path from the source path; returns it.
    std::string (*make)(const temp_dir& dir, const std::string& src);
};

const same_file_case same_file_cases[] = {
    {"same name", [](const temp_dir&, const std::string& src) { return src; }},
    {"hard link",
     [](const temp_dir& dir, const std::string& src) {
         const std::string out = dir.file("hard.dsk");
         fs::create_hard_link(src, out);
         return out;
     }},
    {"symbolic link",
     [](const temp_dir& dir, const std::string& src) {
         const std::string out = dir.file("soft.dsk");
         fs::create_symlink(src, out);
         return out;
     }},
    {"relative name", [](const temp_dir& dir,
                         const std::string&) { return (dir.path() / "." / "src.dsk").string(); }},
};

TEST(DriverSameFile, OutputThatIsTheSourceIsRefused) {
    for (const same_file_case& c : same_file_cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        const std::string src = write_source(dir);
        const std::string out = c.make(dir, src);
        const auto before = testutil::read_file(src);
        ASSERT_FALSE(before.empty());
        dskfault::reset();
        const testutil::run_result r = run_main({src, out});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Can't create " + out + ": Output image is the source image.\n");
        EXPECT_EQ(dskfault::count(call::creat), 0);
        EXPECT_EQ(dskfault::count(call::close), 1); // the source was closed
        EXPECT_EQ(testutil::read_file(src), before);
    }
}

TEST(DriverSameFile, SameNameThroughTheBinary) {
    temp_dir dir;
    write_source(dir, "disc.img");
    const auto before = testutil::read_file(dir.file("disc.img"));
    const auto r =
        testutil::run(quote(testutil::quarneld_bin()) + " disc.img disc.img", dir.path().string());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Can't create disc.img: Output image is the source image.\n");
    EXPECT_EQ(testutil::read_file(dir.file("disc.img")), before);
}

TEST(DriverSameFile, DifferentOutputStillWorks) {
    temp_dir dir;
    const std::string src = write_source(dir);
    const auto before = testutil::read_file(src);
    // A copy of the source is a different file, even with the same bytes.
    const std::string copy = dir.file("copy.dsk");
    fs::copy_file(src, copy);
    for (const std::string& out : {dir.file("new.dsk"), copy}) {
        SCOPED_TRACE(out);
        dskfault::reset();
        const testutil::run_result r = run_main({src, out});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(dskfault::count(call::creat), 1);
        EXPECT_NE(testutil::read_file(out), before);
    }
    EXPECT_EQ(testutil::read_file(src), before);
}

// ---------------------------------------------------------------------------------------
// Endless sources. The real binary runs under timeout, so that a hang fails the test.

TEST(DriverEndlessSource, CharacterDeviceAndFifoRefusedWithoutItype) {
    temp_dir dir;
    const std::string fifo = dir.file("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& src : {std::string("/dev/zero"), fifo}) {
        SCOPED_TRACE(src);
        const std::string out = dir.file("out.dsk");
        const auto r = testutil::run("timeout 20 " + quote(testutil::quarneld_bin()) + " " +
                                         quote(src) + " " + quote(out),
                                     dir.path().string());
        EXPECT_EQ(r.status, 1);
        const std::string head = "Can't open " + src + ": ";
        ASSERT_EQ(r.err.rfind(head, 0), 0u) << r.err;
        EXPECT_GT(r.err.size(), head.size() + 1); // a reason follows
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST(DriverEndlessSource, DevZeroWithItypeIsOpenedAsAsked) {
    temp_dir dir;
    const std::string out = dir.file("out.dsk");
    const auto r = testutil::run("timeout 60 " + quote(testutil::quarneld_bin()) +
                                     " -itype raw /dev/zero " + quote(out),
                                 dir.path().string());
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 400);
    EXPECT_EQ(r.err.find("Can't open"), std::string::npos);
    EXPECT_TRUE(fs::exists(out));
}

// Sources that type detection must not be given: a folder (LibDsk would take it as a
// folder-as-disc, whose driver writes 512-byte sectors into a 256-byte geometry) and an empty
// file (detection fails with a stale system error). The real binary runs under timeout.

TEST(DriverUndetectableSource, FolderAndEmptyFileRefusedWithoutItype) {
    temp_dir dir;
    fs::create_directory(dir.file("adir"));
    testutil::write_file(dir.file("e.img"), {});
    const struct {
        const char* src;
        const char* reason;
    } cases[] = {
        {"adir", "Source is a folder; name its type with -itype."},
        {"e.img", "Source image is empty."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.src);
        const auto r = testutil::run("timeout 20 " + quote(testutil::quarneld_bin()) + " " + c.src +
                                         " out.dsk",
                                     dir.path().string());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("Can't open ") + c.src + ": " + c.reason + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(dir.file("out.dsk")));
    }
}

// With -itype the user has chosen the driver: the folder is opened as asked, and reading it
// corrupts nothing (CI runs this under AddressSanitizer, whose leak check is off here because
// LibDsk's folder driver keeps some of its records past dsk_close).
TEST(DriverUndetectableSource, FolderWithItypeIsOpenedAsAsked) {
    temp_dir dir;
    fs::create_directory(dir.file("adir"));
    testutil::write_file(dir.file("adir/hello.txt"), {'h', 'i', '\r', '\n'});
    const auto r = testutil::run_quarneld("-itype rcpmfs adir out.dsk", testutil::no_leak_check,
                                          dir.path().string(), testutil::epoch::inherited);
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << " " << r.err;
    EXPECT_EQ(r.err.find("Source is a folder"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
}

// ---------------------------------------------------------------------------------------
// Names from the disc reach the terminal safely: bit 7 cleared, control bytes shown as '?',
// a zero byte still ends its field, and the field is still padded to its width.

struct shown_name_case {
    const char* what;
    sf::name_bytes name; // as stored on the source disc
    const char* shown;   // the name and type as the message must show them, "NAME    .TYP"
};

TEST(DriverMessages, NamesFromTheDiscAreShownSafely) {
    const auto n = [](std::string_view bytes11) {
        sf::name_bytes b{};
        std::copy(bytes11.begin(), bytes11.end(), b.begin());
        return b;
    };
    using namespace std::string_view_literals;
    const shown_name_case cases[] = {
        {"an ESC colour sequence",
         n("\x1b[31mRED"
           "TXT"sv),
         "?[31mRED.TXT"},
        {"attribute bits", n("\xC1\xC2\xC3     \xD4\xD8\xD4"sv), "ABC     .TXT"},
        {"8-bit CSI and DEL",
         n("A\x9B"
           "2J\x7F   \x85\x07 "sv),
         "A?2J?   .?? "},
        {"a zero byte ends the field", n("AB\0CDEFGT\0X"sv), "AB      .T  "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        sf::disc d = sf::make_disc(sf::layout::standard);
        // A label that is not the disc label (byte 16 is 7), and two files whose names clean
        // up to the same name, so that the second fails with "File exists.".
        sf::entry_bytes label = sf::make_entry(0xFF, c.name, 0, 0, 0, {7});
        ASSERT_EQ(sf::set_entry(d, 0, label), 0);
        const std::vector<uint8_t> data(100, 0x41);
        ASSERT_GE(sf::add_file(d, 2, c.name, data), 0);
        sf::name_bytes lower = c.name;
        for (uint8_t& b : lower) {
            if ((b & 0x7F) >= 'A' && (b & 0x7F) <= 'Z') {
                b = static_cast<uint8_t>(b | 0x20);
            }
        }
        if (lower == c.name) {
            lower[0] = '*'; // cleans up to '_'; then the first one needs a '_' too
        }
        ASSERT_GE(sf::add_file(d, 2, lower, data), 0);
        // And an ordinary file, so that the disc holds a directory whatever the names are.
        ASSERT_GE(sf::add_file(d, 0, "PLAIN", "TXT", data), 0);
        ASSERT_EQ(sf::write_image(d, dir.file("src.dsk"), "dsk"), DSK_ERR_OK);
        const auto r = run_main({dir.file("src.dsk"), dir.file("out.dsk")});
        EXPECT_EQ(r.status, 0);
        const std::string shown_lower = [&] {
            std::string t = c.shown;
            for (char& ch : t) {
                if (ch >= 'A' && ch <= 'Z') {
                    ch = static_cast<char>(ch | 0x20);
                }
            }
            if (lower[0] == '*') {
                t[0] = '*';
            }
            return t;
        }();
        EXPECT_EQ(r.err, std::string("Skipped label: <7>") + c.shown + "\n" +
                             "Failed to convert file: <2>" + shown_lower + " (File exists.)\n");
        for (const char ch : r.err) {
            const auto u = static_cast<unsigned char>(ch);
            EXPECT_TRUE(ch == '\n' || (u >= 0x20 && u < 0x7F)) << "byte " << int{u};
        }
    }
}

// ---------------------------------------------------------------------------------------
// Whole runs of the real binary, read back by cpmtools and the LibDsk utilities.

struct size_case {
    const char* option; // empty: no size option
    const char* format; // our diskdefs entry
};

void PrintTo(const size_case& c, std::ostream* os) {
    *os << "[" << c.option << "] " << c.format;
}

class DriverEndToEnd : public testing::TestWithParam<size_case> {};

TEST_P(DriverEndToEnd, OutputIsACheckedDskImage) {
    const size_case& c = GetParam();
    temp_dir dir;
    const std::string src = write_source(dir);
    const auto before = testutil::read_file(src);
    fs::copy_file(testutil::diskdefs_path(), dir.file("diskdefs"));

    const auto r = testutil::run(
        quote(testutil::quarneld_bin()) + " " + c.option + " src.dsk out.dsk", dir.path().string());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(testutil::read_file(src), before);

    const auto fsck = testutil::run(std::string("fsck.cpm -n -f ") + c.format + " -T dsk out.dsk",
                                    dir.path().string());
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;

    const auto ls =
        testutil::run(std::string("cpmls -f ") + c.format + " -T dsk out.dsk", dir.path().string());
    EXPECT_EQ(ls.status, 0) << ls.err;
    for (const char* name : {"readme.txt", "data.bin", "game.bas"}) {
        EXPECT_NE(ls.out.find(name), std::string::npos) << name << " in\n" << ls.out;
    }

    const auto id = testutil::run("dskid out.dsk", dir.path().string());
    EXPECT_EQ(id.status, 0);
    EXPECT_NE(id.out.find("Driver:      CPCEMU .DSK driver"), std::string::npos) << id.out;
}

INSTANTIATE_TEST_SUITE_P(Sizes, DriverEndToEnd,
                         testing::Values(size_case{"", test_format("default").diskdef},
                                         size_case{"-180", test_format("180").diskdef},
                                         size_case{"-720", test_format("720").diskdef},
                                         size_case{"-dos", test_format("720").diskdef}),
                         [](const testing::TestParamInfo<size_case>& p) {
                             const std::string o = p.param.option;
                             return o.empty() ? std::string("default") : "size" + o.substr(1);
                         });

} // namespace
