// SPDX-License-Identifier: GPL-3.0-or-later
// Every LibDsk call of one representative conversion (-dos -xlt, 720K, several files of more
// than one extent) made to fail in turn, at every position at which the run makes it. Each
// failure must give the message and exit status of the step that made the call, leave no
// image open, leave the source image as it was and the signal dispositions as they were, and,
// whenever the status is 1, leave the output path as it was before the run: absent, or an
// old image byte for byte, with no other file beside it.
#include "dskfault.h"
#include "reliability_support.h"
#include "run_main.h"
#include "srcfixture.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace sf = srcfixture;
using dskfault::call;

// The source files, in directory order. The first data byte decides the header: 0 is a
// 7-byte program header, 1 to 3 a 5-byte header, 4 and above no header.
struct source_file {
    uint8_t user;
    const char* name; // 8 bytes, space-padded, as the failure message prints it
    const char* type; // 3 bytes, space-padded
    uint8_t first_byte;
    std::size_t length;
};

constexpr source_file files[] = {
    {0, "BASIC   ", "BAS", 0x00, 40000}, // three extents, program header
    {0, "CODE    ", "BIN", 0x03, 20000}, // two extents, code header
    {2, "TEXT    ", "TXT", 'T', 17000},  // two extents, no header
    {0, "SMALL   ", "DAT", 0x02, 300},   // one block
    {1, "EMPTY   ", "   ", 'E', 0},      // no data at all
};

// The 720K output disc: 512-byte sectors, 2048-byte blocks, 160 logical tracks.
constexpr int out_sector = 512;
constexpr int out_block = 2048;
constexpr int out_tracks = 160;
constexpr int out_dir_sectors = 4 * out_block / out_sector; // four directory blocks
// DOS system area of a 720K disc: boot record, two FATs of 3 sectors, 112 root entries.
constexpr int dos_sectors = 1 + 2 * 3 + 112 * 32 / out_sector;

constexpr int src_dir_sectors = 16; // the directory track
constexpr int src_block = 1024;

int header_length(uint8_t first_byte) {
    return first_byte == 0 ? 7 : first_byte <= 3 ? 5 : 0;
}

int ceil_div(std::size_t a, std::size_t b) {
    return static_cast<int>((a + b - 1) / b);
}

int source_reads(const source_file& f) {
    return 4 * ceil_div(f.length, src_block);
}

// With -xlt a short header becomes the 128-byte PLUS3DOS header.
int output_writes(const source_file& f) {
    const int h = header_length(f.first_byte);
    const std::size_t out_len = f.length == 0 ? 0 : h == 0 ? f.length : f.length - h + 128;
    return (out_block / out_sector) * ceil_div(out_len, out_block);
}

std::string trim_name(const source_file& f) {
    std::string n = f.name;
    n.erase(n.find_last_not_of(' ') + 1);
    std::string t = f.type;
    t.erase(t.find_last_not_of(' ') + 1);
    return n + (t.empty() ? "" : "." + t);
}

std::string failed_file_line(const source_file& f, dsk_err_t code) {
    return "Failed to convert file: <" + std::to_string(f.user) + ">" + f.name + "." + f.type +
           " (" + dsk_strerror(code) + ")\n";
}

int open_descriptors() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

// The handlers of the signals that end a run early: a run must leave them as it found them.
std::vector<void (*)(int)> cleanup_dispositions() {
    std::vector<void (*)(int)> out;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        struct sigaction sa {};
        sigaction(sig, nullptr, &sa);
        out.push_back(sa.sa_handler);
    }
    return out;
}

std::set<std::string> folder_names(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        names.insert(e.path().filename().string());
    }
    return names;
}

// A status of 0 means the output was written; 1 that the output path is as before the run.
struct expectation {
    int status;
    std::string err;
};

class FailureSweep : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new testutil::temp_dir;
        source_ = dir_->file("sweep-source.dsk");
        output_ = dir_->file("sweep-output.dsk");
        old_output_ = dir_->file("sweep-old.dsk");
        sf::disc d = sf::make_disc(sf::layout::standard);
        ASSERT_GE(sf::set_label(d, "SWEEPDISC"), 0);
        uint32_t seed = 1;
        for (const source_file& f : files) {
            std::vector<uint8_t> data = sf::pattern(f.length, seed++);
            if (!data.empty()) {
                data[0] = f.first_byte;
            }
            std::string base = trim_name(f);
            const std::size_t dot = base.find('.');
            ASSERT_GE(sf::add_file(d, f.user, base.substr(0, dot),
                                   dot == std::string::npos ? "" : base.substr(dot + 1), data),
                      0)
                << base;
        }
        ASSERT_EQ(sf::write_image(d, source_, "dsk"), DSK_ERR_OK);
        // An earlier conversion of the same source, which a failed run must leave in place.
        ASSERT_EQ(testutil::run_main({"-180", source_, old_output_}).status, 0);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    static testutil::run_result convert() {
        return testutil::run_main({"-dos", "-xlt", source_, output_});
    }

    // What the run must do when the n-th call of `kind` fails with `code`, from the order of
    // the run: open the source and read its directory; create and format the output and
    // write its boot sector; copy each file, reading its source blocks and writing its
    // output blocks; lay the DOS system area; close the source; write the directory and
    // close the output.
    static expectation expected(call kind, int n, dsk_err_t code) {
        const std::string text = dsk_strerror(code);
        const expectation cant_open{1, "Can't open " + source_ + ": " + text + "\n"};
        const expectation cant_create{1, "Can't create " + output_ + ": " + text + "\n"};
        const expectation cannot_close{1, "Cannot close " + output_ + ": " + text + "\n"};
        switch (kind) {
        case call::open:
            return cant_open;
        case call::creat:
        case call::alform:
            return cant_create;
        case call::close:
            return n == 1 ? expectation{0, ""} : cannot_close;
        case call::pread: {
            if (n <= src_dir_sectors) {
                return cant_open;
            }
            int first = src_dir_sectors;
            for (const source_file& f : files) {
                if (n <= first + source_reads(f)) {
                    return {0, failed_file_line(f, code)};
                }
                first += source_reads(f);
            }
            break;
        }
        case call::lwrite: {
            if (n == 1) {
                return cant_create; // the +3DOS boot sector
            }
            int first = 1;
            for (const source_file& f : files) {
                if (n <= first + output_writes(f)) {
                    return {0, failed_file_line(f, code)};
                }
                first += output_writes(f);
            }
            if (n <= first + dos_sectors) {
                return {0, "Cannot do DOS sync on " + output_ + ": " + text + "\n"};
            }
            if (n <= first + dos_sectors + out_dir_sectors) {
                return cannot_close;
            }
            break;
        }
        }
        return {-1, "(no such call in the run)"};
    }

    static testutil::temp_dir* dir_;
    static std::string source_;
    static std::string output_;
    static std::string old_output_;
};

testutil::temp_dir* FailureSweep::dir_ = nullptr;
std::string FailureSweep::source_;
std::string FailureSweep::output_;
std::string FailureSweep::old_output_;

int expected_count(call kind) {
    int reads = src_dir_sectors;
    int writes = 1 + dos_sectors + out_dir_sectors;
    for (const source_file& f : files) {
        reads += source_reads(f);
        writes += output_writes(f);
    }
    switch (kind) {
    case call::open:
    case call::creat:
        return 1;
    case call::close:
        return 2;
    case call::alform:
        return out_tracks;
    case call::pread:
        return reads;
    case call::lwrite:
        return writes;
    }
    return 0;
}

struct kind_case {
    call kind;
    const char* name;
    dsk_err_t code; // a different code for each kind, so that each message shows its origin
};

constexpr kind_case kinds[] = {
    {call::open, "dsk_open", DSK_ERR_ACCESS},     {call::pread, "dsk_pread", DSK_ERR_DATAERR},
    {call::creat, "dsk_creat", DSK_ERR_RDONLY},   {call::alform, "dsk_alform", DSK_ERR_BADFMT},
    {call::lwrite, "dsk_lwrite", DSK_ERR_NOTRDY}, {call::close, "dsk_close", DSK_ERR_CORRUPT},
};

TEST_F(FailureSweep, CleanRunMakesTheCallsOfItsSteps) {
    std::filesystem::remove(output_);
    dskfault::reset();
    const auto r = convert();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const kind_case& k : kinds) {
        EXPECT_EQ(dskfault::count(k.kind), expected_count(k.kind)) << k.name;
    }
    // The source is closed before the output's directory is written.
    const auto& log = dskfault::log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front().kind, call::open);
    EXPECT_EQ(log.back().kind, call::close);
    int closes_seen = 0;
    int writes_after_first_close = 0;
    for (const dskfault::record& rec : log) {
        closes_seen += rec.kind == call::close;
        writes_after_first_close += closes_seen == 1 && rec.kind == call::lwrite;
    }
    EXPECT_EQ(writes_after_first_close, out_dir_sectors);
}

// LibDsk 1.5.9's DSK writer crashes in dsk_close when a two-sided image has a cylinder
// formatted on its first side only, which is what a format failing on the second side of
// cylinder 1 or later leaves (logical track 3, 5, 7, ...). The program closes the output
// it could not create, so those positions are swept on a raw output only.
bool libdsk_cannot_close(const std::string& otype, call kind, int n) {
    return otype == "dsk" && kind == call::alform && n >= 4 && n % 2 == 0;
}

// The output type, and whether an earlier image already lies at the output path.
using sweep_case = std::tuple<const char*, bool>;

class FailureSweepOf : public FailureSweep, public testing::WithParamInterface<sweep_case> {};

TEST_P(FailureSweepOf, EveryCallFailingGivesItsStepsMessageAndStatus) {
    const std::string otype = std::get<0>(GetParam());
    const bool over_old = std::get<1>(GetParam());
    const std::string before = reliability::file_checksum(source_);
    const std::vector<uint8_t> old_image = testutil::read_file(old_output_);
    ASSERT_FALSE(old_image.empty());
    const int fds_before = open_descriptors();
    const auto signals_before = cleanup_dispositions();
    std::filesystem::remove(output_);
    const std::set<std::string> names_without_output = folder_names(dir_->path().string());
    std::set<std::string> names_with_output = names_without_output;
    names_with_output.insert(std::filesystem::path(output_).filename().string());
    int points = 0;
    int left_out = 0;
    int mismatches = 0;
    for (const kind_case& k : kinds) {
        const int total = expected_count(k.kind);
        for (int n = 1; n <= total && mismatches < 20; ++n) {
            if (libdsk_cannot_close(otype, k.kind, n)) {
                ++left_out;
                continue;
            }
            SCOPED_TRACE(std::string(k.name) + " call " + std::to_string(n) + " of " +
                         std::to_string(total));
            std::filesystem::remove(output_);
            if (over_old) {
                testutil::write_file(output_, old_image);
            }
            dskfault::reset();
            dskfault::fail_nth(k.kind, n, k.code);
            const auto r = testutil::run_main({"-otype", otype, "-dos", "-xlt", source_, output_});
            const expectation want = expected(k.kind, n, k.code);
            ++points;
            // Status 1: the output path exactly as before. Status 0: a new image there.
            const bool exists = std::filesystem::exists(output_);
            const std::vector<uint8_t> now =
                exists ? testutil::read_file(output_) : std::vector<uint8_t>{};
            const bool output_as_expected = want.status == 1
                                                ? (over_old ? exists && now == old_image : !exists)
                                                : exists && now != old_image;
            const auto names = folder_names(dir_->path().string());
            const bool folder_as_expected =
                names == (exists ? names_with_output : names_without_output);
            const bool ok = r.status == want.status && r.err == want.err && output_as_expected &&
                            folder_as_expected && dskfault::count(k.kind) >= n;
            EXPECT_EQ(r.status, want.status);
            EXPECT_EQ(r.err, want.err);
            EXPECT_TRUE(output_as_expected)
                << (exists ? "output of " + std::to_string(now.size()) + " bytes" : "no output");
            EXPECT_TRUE(folder_as_expected) << "a file was left beside the output";
            // The armed call was really made: the run got as far as that position.
            EXPECT_GE(dskfault::count(k.kind), n);
            EXPECT_EQ(reliability::file_checksum(source_), before);
            EXPECT_EQ(open_descriptors(), fds_before) << "an image was left open";
            EXPECT_EQ(cleanup_dispositions(), signals_before) << "a signal handler was left";
            mismatches += ok ? 0 : 1;
        }
    }
    RecordProperty("failure_points", points);
    std::printf("output type %s%s: %d failure points covered, %d left out\n", otype.c_str(),
                over_old ? " over an old image" : "", points, left_out);
}

INSTANTIATE_TEST_SUITE_P(OutputTypes, FailureSweepOf,
                         testing::Combine(testing::Values("dsk", "raw"), testing::Bool()),
                         [](const testing::TestParamInfo<sweep_case>& p) {
                             return std::string(std::get<0>(p.param)) +
                                    (std::get<1>(p.param) ? "_over_old" : "_new");
                         });

} // namespace
