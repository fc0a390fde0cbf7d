// SPDX-License-Identifier: GPL-3.0-or-later
// The warnings about the source through the real binary, in a conversion and in --list:
// source discs of both layouts made by the fixture builder and by cpmtools (mkfs.cpm and
// cpmcp), converted with and without -cpm. The right layout gives no warning, the wrong one
// the warning with the other layout's file count. Images that are no source disc are warned
// of: a raw image of another size than a source disc's (dsktrans's jv3 and qrst copies of the
// sample, which LibDsk does not recognise, a 720K FAT image from mkfs.fat, our own 720K
// output, an image cut short), and a directory track that is no directory of either layout
// (zero-filled, random, FAT). Empty discs, labelled or not, give none. The run goes on as
// asked either way.

#include "listing_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace program;
using listing::host_file;
using testutil::quote;

constexpr std::size_t track_bytes = 16 * 256;

std::string warning_default(const std::string& name, int n) {
    return "Warning: " + name + " holds no files in the default layout, but " + std::to_string(n) +
           " in the CP/M layout (-cpm).\n";
}

std::string warning_cpm(const std::string& name, int n) {
    return "Warning: " + name + " holds no files in the CP/M layout, but " + std::to_string(n) +
           " in the default layout (without -cpm).\n";
}

std::string warning_size(const std::string& name, std::uintmax_t bytes) {
    return "Warning: " + name + " holds " + std::to_string(bytes) +
           " bytes; a source disc image holds 163840.\n";
}

std::string warning_no_directory(const std::string& name) {
    return "Warning: " + name +
           " holds no CP/M directory in either layout; it may not be a source disc.\n";
}

// LibDsk's type detection loses memory of its own on some raw images (its IMD probe); in the
// sanitizer build that is not the program's.
const std::string leak_env = testutil::libdsk_leaks_env(LIBDSK_LEAK_SUPPRESSIONS);

// Five files under three users, one of them of three extents.
std::vector<host_file> host_files() {
    return {{0, "readme.txt", bytes{'h', 'i', '\r', '\n', 0x1A}},
            {0, "data.bin", sf::pattern(3000, 1)},
            {3, "big.dat", sf::pattern(40000, 2)},
            {3, "game.bas", data_with_type(700, 3, 0)},
            {15, "last.txt", sf::pattern(129, 4)}};
}

sf::disc fixture_disc(sf::layout lay, int files) {
    sf::disc d = sf::make_disc(lay);
    EXPECT_GE(sf::set_label(d, "WARNTEST"), 0);
    for (int i = 0; i < files; ++i) {
        EXPECT_GE(sf::add_file(d, static_cast<uint8_t>(i), "FILE" + std::to_string(i), "DAT",
                               sf::pattern(static_cast<std::size_t>(1000 + 7000 * i),
                                           static_cast<uint32_t>(i))),
                  0);
    }
    return d;
}

void fill_track(sf::disc& d, int cylinder, const bytes& track) {
    for (int p = 0; p < sf::sectors_per_track; ++p) {
        ASSERT_EQ(sf::set_sector(d, cylinder, p,
                                 std::span(track).subspan(static_cast<std::size_t>(p) * 256, 256)),
                  0);
    }
}

struct warn_row {
    const char* what;
    // Makes the source image in the folder under the given name.
    std::function<void(const peer_dir&, const std::string&)> make;
    bool cpm_option;
    int count;        // files of the other layout, 0: no warning
    int output_files; // files the output disc holds afterwards; -1: whatever noise gives
    // Named as raw (-itype raw); else LibDsk detects the type.
    bool raw = false;
    bool size_warning = false; // opened as raw, and not of a source disc's size
    bool no_directory = false; // no directory in either layout
};

void write_fixture(const sf::disc& d, const peer_dir& at, const std::string& name) {
    ASSERT_EQ(sf::write_image(d, at.file(name), "dsk"), DSK_ERR_OK);
}

void write_cpmtools(const peer_dir& at, bool cpm, const std::vector<host_file>& files,
                    const std::string& name, bool pad = true) {
    listing::add_source_diskdefs(at);
    ASSERT_EQ(listing::cpmtools_disc(at, cpm, files, name, pad), at.file(name));
}

// The bundled sample disc copied by LibDsk's own dsktrans into an image of that type.
void write_dsktrans(const peer_dir& at, const char* type, const std::string& name) {
    ASSERT_EQ(listing::dsktrans_sample(at, type, name), at.file(name));
}

// A file of `count` bytes, each `fill`.
void write_filled(const peer_dir& at, const std::string& name, std::size_t count, uint8_t fill) {
    testutil::write_file(at.file(name), bytes(count, fill));
}

const std::vector<warn_row> warn_rows = {
    // The fixture builder's discs.
    {"fixture default, default layout",
     [](const peer_dir& at, const std::string& n) {
         write_fixture(fixture_disc(sf::layout::standard, 3), at, n);
     },
     false, 0, 3},
    {"fixture default, -cpm",
     [](const peer_dir& at, const std::string& n) {
         write_fixture(fixture_disc(sf::layout::standard, 3), at, n);
     },
     true, 3, 0},
    {"fixture CP/M, default layout",
     [](const peer_dir& at, const std::string& n) {
         write_fixture(fixture_disc(sf::layout::cpm, 4), at, n);
     },
     false, 4, -1},
    {"fixture CP/M, -cpm",
     [](const peer_dir& at, const std::string& n) {
         write_fixture(fixture_disc(sf::layout::cpm, 4), at, n);
     },
     true, 0, 4},
    {"fixture empty default disc",
     [](const peer_dir& at, const std::string& n) {
         write_fixture(sf::make_disc(sf::layout::standard), at, n);
     },
     false, 0, 0},
    {"fixture empty default disc, -cpm",
     [](const peer_dir& at, const std::string& n) {
         write_fixture(sf::make_disc(sf::layout::standard), at, n);
     },
     true, 0, 0},
    {"fixture empty CP/M disc",
     [](const peer_dir& at, const std::string& n) {
         write_fixture(sf::make_disc(sf::layout::cpm), at, n);
     },
     false, 0, 0},
    {"fixture empty CP/M disc, -cpm",
     [](const peer_dir& at, const std::string& n) {
         write_fixture(sf::make_disc(sf::layout::cpm), at, n);
     },
     true, 0, 0},
    {"fixture empty default disc with a label",
     [](const peer_dir& at, const std::string& n) {
         sf::disc d = sf::make_disc(sf::layout::standard);
         ASSERT_GE(sf::set_label(d, "BLANK"), 0);
         write_fixture(d, at, n);
     },
     false, 0, 0},
    {"fixture empty CP/M disc with a label, -cpm",
     [](const peer_dir& at, const std::string& n) {
         sf::disc d = sf::make_disc(sf::layout::cpm);
         ASSERT_GE(sf::set_label(d, "BLANK"), 0);
         write_fixture(d, at, n);
     },
     true, 0, 0},
    {"zero-filled directory tracks",
     [](const peer_dir& at, const std::string& n) {
         sf::disc d = sf::make_disc(sf::layout::standard);
         fill_track(d, 2, bytes(track_bytes, 0));
         fill_track(d, 4, bytes(track_bytes, 0));
         write_fixture(d, at, n);
     },
     false, 0, -1, false, false, true},
    {"zero-filled directory tracks, -cpm",
     [](const peer_dir& at, const std::string& n) {
         sf::disc d = sf::make_disc(sf::layout::cpm);
         fill_track(d, 2, bytes(track_bytes, 0));
         fill_track(d, 4, bytes(track_bytes, 0));
         write_fixture(d, at, n);
     },
     true, 0, -1, false, false, true},
    // The chosen layout's track is zero-filled, the other one's a freshly formatted
    // directory: a directory after all.
    {"zero-filled directory track, empty CP/M directory",
     [](const peer_dir& at, const std::string& n) {
         sf::disc d = sf::make_disc(sf::layout::standard);
         fill_track(d, 4, bytes(track_bytes, 0));
         write_fixture(d, at, n);
     },
     false, 0, -1, false, false, true},
    {"random directory tracks",
     [](const peer_dir& at, const std::string& n) {
         sf::disc d = sf::make_disc(sf::layout::standard);
         fill_track(d, 2, sf::pattern(track_bytes, 11));
         fill_track(d, 4, sf::pattern(track_bytes, 12));
         write_fixture(d, at, n);
     },
     false, 0, -1, false, false, true},
    {"random directory tracks, -cpm",
     [](const peer_dir& at, const std::string& n) {
         sf::disc d = sf::make_disc(sf::layout::cpm);
         fill_track(d, 2, sf::pattern(track_bytes, 13));
         fill_track(d, 4, sf::pattern(track_bytes, 14));
         write_fixture(d, at, n);
     },
     true, 0, -1, false, false, true},
    // cpmtools' discs, made without any of our code.
    {"cpmtools default, default layout",
     [](const peer_dir& at, const std::string& n) { write_cpmtools(at, false, host_files(), n); },
     false, 0, 5, true},
    {"cpmtools default, -cpm",
     [](const peer_dir& at, const std::string& n) { write_cpmtools(at, false, host_files(), n); },
     true, 5, -1, true},
    {"cpmtools CP/M, default layout",
     [](const peer_dir& at, const std::string& n) { write_cpmtools(at, true, host_files(), n); },
     false, 5, -1, true},
    {"cpmtools CP/M, -cpm",
     [](const peer_dir& at, const std::string& n) { write_cpmtools(at, true, host_files(), n); },
     true, 0, 5, true},
    {"cpmtools empty default disc",
     [](const peer_dir& at, const std::string& n) { write_cpmtools(at, false, {}, n); }, false, 0,
     0, true},
    {"cpmtools empty default disc, -cpm",
     [](const peer_dir& at, const std::string& n) { write_cpmtools(at, false, {}, n); }, true, 0, 0,
     true},
    {"cpmtools empty CP/M disc",
     [](const peer_dir& at, const std::string& n) { write_cpmtools(at, true, {}, n); }, false, 0, 0,
     true},
    {"cpmtools empty CP/M disc, -cpm",
     [](const peer_dir& at, const std::string& n) { write_cpmtools(at, true, {}, n); }, true, 0, 0,
     true},
    // mkfs.cpm's own image of the CP/M layout ends with its directory, before track 4: the
    // read of the other track fails, and that gives no warning.
    {"cpmtools CP/M disc ending after its directory, -cpm",
     [](const peer_dir& at, const std::string& n) { write_cpmtools(at, true, {}, n, false); }, true,
     0, 0, true, true},
    // Images that are no source disc, their type detected as a user's run would.
    // dsktrans's jv3 and qrst copies of the sample: LibDsk does not recognise either and
    // opens them as raw. The jv3 copy's sector data begins with the 0xE5 of the empty tracks
    // before the directory; the qrst copy is compressed.
    {"jv3 copy of the sample",
     [](const peer_dir& at, const std::string& n) { write_dsktrans(at, "jv3", n); }, false, 0, 0,
     false, true, false},
    {"qrst copy of the sample",
     [](const peer_dir& at, const std::string& n) { write_dsktrans(at, "qrst", n); }, false, 0, -1,
     false, true, true},
    {"qrst copy of the sample, -cpm",
     [](const peer_dir& at, const std::string& n) { write_dsktrans(at, "qrst", n); }, true, 0, -1,
     false, true, true},
    {"720K FAT image",
     [](const peer_dir& at, const std::string& n) {
         ASSERT_EQ(at.run("mkfs.fat -C " + quote(n) + " 720").status, 0);
     },
     false, 0, -1, false, true, true},
    // Our own 720K output given back: its directory lies where the CP/M layout's would.
    {"720K raw output of the sample",
     [](const peer_dir& at, const std::string& n) {
         ASSERT_EQ(at.run(quote(testutil::quarneld_bin()) + " -720 -otype raw " +
                          quote(listing::sample_disc()) + " " + quote(n))
                       .status,
                   0);
     },
     false, 5, -1, false, true, false},
    {"720K raw output of the sample, -cpm",
     [](const peer_dir& at, const std::string& n) {
         ASSERT_EQ(at.run(quote(testutil::quarneld_bin()) + " -720 -otype raw " +
                          quote(listing::sample_disc()) + " " + quote(n))
                       .status,
                   0);
     },
     true, 0, 5, false, true, false},
    {"zero-filled file",
     [](const peer_dir& at, const std::string& n) { write_filled(at, n, 163840, 0); }, false, 0, -1,
     false, false, true},
    {"zero-filled file, -itype raw",
     [](const peer_dir& at, const std::string& n) { write_filled(at, n, 163840, 0); }, false, 0, -1,
     true, false, true},
    {"zero-filled file of 720K",
     [](const peer_dir& at, const std::string& n) { write_filled(at, n, 737280, 0); }, false, 0, -1,
     false, true, true},
    {"all-0xE5 file",
     [](const peer_dir& at, const std::string& n) { write_filled(at, n, 163840, 0xE5); }, false, 0,
     0},
    {"all-0xE5 file, -cpm",
     [](const peer_dir& at, const std::string& n) { write_filled(at, n, 163840, 0xE5); }, true, 0,
     0},
    {"all-0xE5 file of 720K",
     [](const peer_dir& at, const std::string& n) { write_filled(at, n, 737280, 0xE5); }, false, 0,
     0, false, true, false},
    {"all-0xFF file",
     [](const peer_dir& at, const std::string& n) { write_filled(at, n, 163840, 0xFF); }, false, 0,
     -1, false, false, true},
};

// Every warning a run over that source gives, in order.
std::string expected_warnings(const warn_row& r, const peer_dir& at, const std::string& name) {
    std::string w;
    if (r.size_warning) {
        w += warning_size(name, std::filesystem::file_size(at.file(name)));
    }
    if (r.no_directory) {
        w += warning_no_directory(name);
    }
    if (r.count > 0) {
        w += r.cpm_option ? warning_cpm(name, r.count) : warning_default(name, r.count);
    }
    return w;
}

TEST(LayoutWarning, ThroughTheBinaryOnBothLayouts) {
    for (const warn_row& r : warn_rows) {
        SCOPED_TRACE(r.what);
        peer_dir at;
        const std::string name = "src.img"; // named relative to the folder, as given
        r.make(at, name);
        const std::string options =
            std::string(r.cpm_option ? " -cpm " : " ") + (r.raw ? "-itype raw " : "") + name;
        const testutil::run_result res =
            at.run(leak_env + quote(testutil::quarneld_bin()) + options + " out.dsk");
        EXPECT_EQ(res.status, 0) << res.err;
        const std::string warnings = expected_warnings(r, at, name);
        // Read in the wrong layout, a directory track of file data may hold later extents
        // without a first one, which the run also warns of after the walk: leave those out.
        std::string source_lines;
        for (const std::string& line : testutil::lines_of(res.err)) {
            const std::string orphans = " later extents without a first one were not copied.";
            if (line.size() < orphans.size() ||
                line.compare(line.size() - orphans.size(), orphans.size(), orphans) != 0) {
                source_lines += line + "\n";
            }
        }
        if (warnings.empty()) {
            EXPECT_EQ(source_lines.find("Warning"), std::string::npos) << res.err;
        } else {
            // The first things the run says, then the run as asked.
            EXPECT_EQ(res.err.substr(0, warnings.size()), warnings);
            EXPECT_EQ(source_lines.find("Warning", warnings.size()), std::string::npos);
        }
        // --list says the same, and nothing else on standard error.
        const testutil::run_result list =
            at.run(leak_env + quote(testutil::quarneld_bin()) + " --list" + options);
        EXPECT_EQ(list.status, 0) << list.err;
        EXPECT_EQ(list.err, warnings);
        // The output disc was made and closed as usual, and cpmtools reads it.
        EXPECT_NE(res.out.find("Writing boot sector"), std::string::npos);
        EXPECT_TRUE(std::filesystem::exists(at.file("out.dsk")));
        if (r.output_files >= 0) {
            EXPECT_EQ(at.fsck(at.file("out.dsk"), "quarneld-default"), "");
            EXPECT_EQ(static_cast<int>(
                          listing::cpmls_sizes(at, at.file("out.dsk"), "quarneld-default").size()),
                      r.output_files);
        }
    }
}

// The warning names the source as it was given, path and all.
TEST(LayoutWarning, NamesTheSourceAsGiven) {
    peer_dir at;
    std::filesystem::create_directory(at.file("sub dir"));
    write_fixture(fixture_disc(sf::layout::cpm, 2), at, "sub dir/disc.dsk");
    const testutil::run_result res =
        at.run(quote(testutil::quarneld_bin()) + " './sub dir/../sub dir/disc.dsk' out.dsk");
    EXPECT_EQ(res.status, 0);
    // The CP/M layout's file data on the default layout's directory track holds later extents
    // without a first one, and that warning names the source the same way.
    EXPECT_EQ(res.err, warning_default("./sub dir/../sub dir/disc.dsk", 2) +
                           "Warning: ./sub dir/../sub dir/disc.dsk: 4 later extents without a "
                           "first one were not copied.\n");
}

// -auto takes the layout that holds the files; without it, -salvage gives status 2 when the
// layout warning says the files lie in the other layout. A CP/M-layout disc made by cpmtools.
struct auto_row {
    const char* what;
    bool cpm_disc;         // the source's files are in the CP/M layout
    std::string options;   // before the file names
    int status;            // of the conversion
    std::string err;       // standard error, "NAME" for the source's name
    int output_files;      // on the output disc
    const char* layout;    // source.layout
    const char* layout_by; // source.layout_by
};

// Files of whole records, so that cpmtools and the source's length rule agree on their length.
std::vector<host_file> record_files() {
    return {{0, "data.bin", sf::pattern(3072, 11)},
            {3, "big.dat", sf::pattern(40064, 12)},
            {15, "last.txt", sf::pattern(128, 13)}};
}

TEST(LayoutAuto, TakesTheLayoutOfTheFilesAndSalvageSaysWhenItIsWrong) {
    const std::string taken =
        "Layout: src.img holds files in the CP/M layout; converting it as such (-auto).\n";
    const std::vector<auto_row> auto_rows = {
        {"CP/M disc, -auto", true, "-auto", 0, taken, 3, "cpm", "auto"},
        {"CP/M disc, -auto -salvage", true, "-auto -salvage", 0, taken, 3, "cpm", "auto"},
        {"CP/M disc, -salvage", true, "-salvage", 2, warning_default("src.img", 3), 0, "default",
         "default"},
        {"CP/M disc, no option", true, "", 0, warning_default("src.img", 3), 0, "default",
         "default"},
        {"default disc, -auto", false, "-auto", 0, "", 3, "default", "auto"},
        {"default disc, -cpm -salvage", false, "-cpm -salvage", 2, warning_cpm("src.img", 3), 0,
         "cpm", "option"},
        {"default disc, -salvage", false, "-salvage", 0, "", 3, "default", "default"},
    };
    for (const auto_row& r : auto_rows) {
        SCOPED_TRACE(r.what);
        peer_dir at;
        write_cpmtools(at, r.cpm_disc, record_files(), "src.img");
        const std::string bin = leak_env + quote(testutil::quarneld_bin()) + " ";
        const testutil::run_result res = at.run(bin + r.options + " src.img out.dsk");
        EXPECT_EQ(res.status, r.status);
        // The wrong layout's directory track holds file data: leave out what the walk says
        // of it, after the source's lines.
        EXPECT_EQ(res.err.substr(0, r.err.size()), r.err);
        if (r.output_files > 0) {
            EXPECT_EQ(res.err, r.err);
            for (const host_file& f : record_files()) {
                EXPECT_EQ(at.cpm_get(at.file("out.dsk"), "quarneld-default",
                                     std::to_string(f.user) + ":" + f.name),
                          f.data)
                    << f.name;
            }
        }
        EXPECT_EQ(static_cast<int>(
                      listing::cpmls_sizes(at, at.file("out.dsk"), "quarneld-default").size()),
                  r.output_files);

        const testutil::run_result list = at.run(bin + "--list " + r.options + " src.img");
        EXPECT_EQ(list.status, 0);
        EXPECT_EQ(list.err, r.err);
        EXPECT_EQ(list.out.substr(0, list.out.find('\n')),
                  std::string(r.layout) == "cpm"
                      ? "src.img: CP/M layout (-cpm: directory on track 2, skew 5)"
                      : "src.img: default layout (directory on track 4, skew 7)");

        const testutil::run_result j = at.run(bin + "-json " + r.options + " src.img out2.dsk");
        const nlohmann::json report = nlohmann::json::parse(j.out, nullptr, false);
        ASSERT_FALSE(report.is_discarded()) << j.out;
        EXPECT_EQ(report["source"]["layout"], r.layout);
        EXPECT_EQ(report["source"]["layout_by"], r.layout_by);
        EXPECT_EQ(report["status"], r.status);
    }
}

TEST(LayoutAuto, WithCpmIsAWrongCommandLine) {
    peer_dir at;
    write_cpmtools(at, true, host_files(), "src.img");
    for (const char* args : {"-auto -cpm src.img out.dsk", "-cpm --auto src.img out.dsk",
                             "--list -auto -cpm src.img"}) {
        SCOPED_TRACE(args);
        const testutil::run_result res = at.run(quote(testutil::quarneld_bin()) + " " + args);
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.err.rfind("Syntax: QUARNELD {options} infile.dsk outfile.dsk\n", 0), 0u);
        EXPECT_FALSE(std::filesystem::exists(at.file("out.dsk")));
    }
}

// A failing source directory read still gives only "Can't open", and no warning.
TEST(LayoutWarning, NoWarningWhenTheSourceCannotBeRead) {
    peer_dir at;
    write_cpmtools(at, true, {}, "short.img", false);
    // The default layout's directory (track 4) lies past the end of this image.
    const auto bytes_now = testutil::read_file(at.file("short.img"));
    ASSERT_LT(bytes_now.size(), 4 * track_bytes + 1);
    const testutil::run_result res = at.run(quote(testutil::quarneld_bin()) + " short.img o.dsk");
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err.rfind("Can't open short.img: ", 0), 0u) << res.err;
    EXPECT_EQ(res.err.find("Warning"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(at.file("o.dsk")));
}

} // namespace
