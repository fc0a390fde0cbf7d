// SPDX-License-Identifier: GPL-3.0-or-later
// Hostile sources, end to end with the real program: discs of other sector sizes, a folder and
// an empty file, on which the program must never die of a signal (it converts, or says why
// not with status 1, and leaves the source as it was); and the images that show a defect
// inside LibDsk itself, documented and shown to be still there.
#include "container_input.h"
#include "reliability_support.h"
#include "srcfixture.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace sf = srcfixture;
using testutil::quote;

// Long enough for any conversion; a hang ends as a failed test (status 124), not a stuck run.
const std::string timeout_prefix = "timeout 60 ";

// LibDsk loses memory of its own on some paths (see libdsk-leaks.supp); in the sanitizer
// build that is not the program's.
std::string leak_env() {
    return testutil::libdsk_leaks_env(LIBDSK_LEAK_SUPPRESSIONS);
}

testutil::run_result quarneld(const std::string& args, const std::string& env = "") {
    return testutil::run_quarneld(args, leak_env() + env, "", testutil::epoch::inherited);
}

std::string cant_open(const std::string& path, dsk_err_t err) {
    return "Can't open " + path + ": " + dsk_strerror(err) + "\n";
}

// The bundled sample source disc's sectors in physical order.
std::vector<uint8_t> sample_sectors() {
    const std::string path = std::string(QUARNELD_SOURCE_DIR) + "/fixtures/sample/sample.dsk";
    DSK_GEOMETRY g = sf::geometry();
    DSK_PDRIVER drv = nullptr;
    std::vector<uint8_t> image(sf::image_size, sf::filler);
    if (dsk_open(&drv, path.c_str(), "dsk", nullptr) != DSK_ERR_OK) {
        return {};
    }
    for (dsk_pcyl_t c = 0; c < g.dg_cylinders; ++c) {
        for (dsk_psect_t s = 0; s < g.dg_sectors; ++s) {
            dsk_pread(drv, &g, image.data() + (c * g.dg_sectors + s) * g.dg_secsize, c, 0, s);
        }
    }
    dsk_close(&drv);
    return image;
}

// A disc of that type and geometry holding `data` from its first sector on, sector after
// sector (0xE5 past the end of the data).
dsk_err_t write_shaped(const std::string& path, const char* type, DSK_GEOMETRY g,
                       const std::vector<uint8_t>& data) {
    DSK_PDRIVER drv = nullptr;
    if (dsk_err_t err = dsk_creat(&drv, path.c_str(), type, nullptr); err != DSK_ERR_OK) {
        return err;
    }
    std::vector<uint8_t> sector(g.dg_secsize);
    std::size_t at = 0;
    dsk_err_t err = DSK_ERR_OK;
    for (dsk_pcyl_t c = 0; c < g.dg_cylinders && err == DSK_ERR_OK; ++c) {
        err = dsk_apform(drv, &g, c, 0, sf::filler);
        for (dsk_psect_t s = 0; s < g.dg_sectors && err == DSK_ERR_OK; ++s) {
            std::fill(sector.begin(), sector.end(), sf::filler);
            for (std::size_t i = 0; i < sector.size() && at + i < data.size(); ++i) {
                sector[i] = data[at + i];
            }
            at += sector.size();
            err = dsk_pwrite(drv, &g, sector.data(), c, 0, g.dg_secbase + s);
        }
    }
    const dsk_err_t closed = dsk_close(&drv);
    return err != DSK_ERR_OK ? err : closed;
}

// ---------------------------------------------------------------------------------------
// Discs that are not of the source's shape: sectors of 512 or 1024 bytes, numbered from 1 as
// on a PCW disc or from 0 as on the source. None can be read as a source; each must say so.

struct shape_case {
    const char* name;
    std::function<bool(const std::string& path, const char* type)> make;
    dsk_err_t expected; // the read error that the open reports
};

bool dskform(const std::string& path, const char* type, const char* format) {
    return testutil::run("dskform -type " + std::string(type) + " -format " + format + " " +
                         quote(path))
                   .status == 0 &&
           fs::exists(path);
}

bool shaped(const std::string& path, const char* type, std::size_t secsize, dsk_psect_t n) {
    DSK_GEOMETRY g = sf::geometry();
    g.dg_secsize = secsize;
    g.dg_sectors = n;
    return write_shaped(path, type, g, sample_sectors()) == DSK_ERR_OK;
}

const shape_case shape_cases[] = {
    // A blank 720K PCW disc as dskform makes it: 80 cylinders, 2 heads, 9 sectors of 512.
    {"dskform pcw720", [](const std::string& p, const char* t) { return dskform(p, t, "pcw720"); },
     DSK_ERR_NOADDR},
    // A blank 180K +3 disc: 40 cylinders, 1 head, 9 sectors of 512.
    {"dskform pcw180", [](const std::string& p, const char* t) { return dskform(p, t, "pcw180"); },
     DSK_ERR_NOADDR},
    // A 720K PCW disc with files on it: the program's own output given back as a source.
    {"converted 720K disc",
     [](const std::string& p, const char* t) {
         const std::string sample =
             std::string(QUARNELD_SOURCE_DIR) + "/fixtures/sample/sample.dsk";
         return quarneld("-720 -otype " + std::string(t) + " " + quote(sample) + " " + quote(p))
                    .status == 0;
     },
     DSK_ERR_NOADDR},
    // The source's own 40 tracks and data, in 512-byte and 1024-byte sectors numbered from 0:
    // every sector the source asks for exists, but is longer than the 256 bytes asked for.
    {"512-byte sectors from 0",
     [](const std::string& p, const char* t) { return shaped(p, t, 512, 8); }, DSK_ERR_DATAERR},
    {"1024-byte sectors from 0",
     [](const std::string& p, const char* t) { return shaped(p, t, 1024, 4); }, DSK_ERR_DATAERR},
};

TEST(HostileSources, DiscsOfOtherSectorSizesAreRefusedWithTheirReadError) {
    for (const shape_case& sc : shape_cases) {
        for (const char* type : {"dsk", "edsk"}) {
            for (bool named : {false, true}) {
                SCOPED_TRACE(std::string(sc.name) + " in " + type + (named ? ", named" : ""));
                testutil::temp_dir dir;
                const std::string src = dir.file(std::string("source.") + type);
                ASSERT_TRUE(sc.make(src, type));
                const std::string before = reliability::file_checksum(src);
                const std::string out = dir.file("out.dsk");
                const std::string itype = named ? std::string("-itype ") + type + " " : "";

                const auto r = quarneld(itype + quote(src) + " " + quote(out));
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, cant_open(src, sc.expected));
                EXPECT_FALSE(fs::exists(out)); // the run stopped before the output
                EXPECT_EQ(reliability::file_checksum(src), before);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// A folder as the source.

// Every file of a folder with its bytes, to show that a run left it as it was.
std::vector<std::pair<std::string, std::vector<uint8_t>>> folder_contents(const fs::path& dir) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
        files.emplace_back(fs::relative(e.path(), dir).string(),
                           e.is_regular_file() ? testutil::read_file(e.path().string())
                                               : std::vector<uint8_t>{});
    }
    std::sort(files.begin(), files.end());
    return files;
}

// An empty folder, and one holding two of the sample's files.
void make_folders(const testutil::temp_dir& dir, std::vector<std::string>& folders) {
    const std::string empty = dir.file("empty-folder");
    const std::string full = dir.file("folder");
    fs::create_directory(empty);
    fs::create_directory(full);
    for (const char* f : {"README.TXT", "BIGDATA.DAT"}) {
        fs::copy_file(std::string(QUARNELD_SOURCE_DIR) + "/fixtures/sample/" + f,
                      fs::path(full) / f);
    }
    folders = {empty, full};
}

TEST(HostileSources, FolderWithoutTypeIsRefusedBeforeLibDskIsAsked) {
    testutil::temp_dir dir;
    std::vector<std::string> folders;
    make_folders(dir, folders);
    for (const std::string& folder : folders) {
        SCOPED_TRACE(folder);
        const auto before = folder_contents(folder);
        const std::string out = dir.file("out.dsk");
        const auto r = quarneld(quote(folder) + " " + quote(out));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  "Can't open " + folder + ": Source is a folder; name its type with -itype.\n");
        EXPECT_FALSE(fs::exists(out));
        EXPECT_EQ(folder_contents(folder), before);
    }
}

// With -itype rcpmfs the user has chosen LibDsk's folder-as-disc driver, which hands back
// 512-byte sectors whatever the geometry asks for. The run must stay within its buffers:
// in the sanitizer build a write past one is a report and status 1.
TEST(HostileSources, FolderAsNamedFolderDiscConvertsWithoutHarm) {
    testutil::temp_dir dir;
    std::vector<std::string> folders;
    make_folders(dir, folders);
    fs::copy_file(testutil::diskdefs_path(), dir.file("diskdefs"));
    for (const std::string& folder : folders) {
        SCOPED_TRACE(folder);
        const auto before = folder_contents(folder);
        const std::string out = dir.file("out.dsk");
        fs::remove(out);
        const auto r = quarneld("-itype rcpmfs " + quote(folder) + " " + quote(out));
        EXPECT_EQ(r.status, 0);
        // The folder driver's disc has no source directory where the source layout keeps
        // it, so the output is an empty but sound disc, as fsck.cpm sees it. With files in
        // the folder, what lies there is no directory, which the run says; an empty folder
        // gives a blank disc.
        // What the folder driver hands back there may also hold later extents without a
        // first one; the run says so, and says nothing else.
        const bool blank = folder == folders.front();
        const std::string no_directory = "Warning: " + folder +
                                         " holds no CP/M directory in either layout; it may not "
                                         "be a source disc.";
        bool warned_no_directory = false;
        for (const std::string& line : testutil::lines_of(r.err)) {
            if (line == no_directory) {
                warned_no_directory = true;
                continue;
            }
            EXPECT_EQ(line.rfind("Warning: " + folder + ": ", 0), 0u) << line;
            EXPECT_NE(line.find(" later extents without a first one were not copied."),
                      std::string::npos)
                << line;
        }
        EXPECT_EQ(warned_no_directory, !blank) << r.err;
        const auto fsck = testutil::run("fsck.cpm -n -f quarneld-default -T dsk " + quote(out),
                                        dir.path().string());
        EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
        const auto ls =
            testutil::run("cpmls -f quarneld-default -T dsk " + quote(out), dir.path().string());
        EXPECT_EQ(ls.status, 0) << ls.err;
        EXPECT_EQ(ls.out, "");
        EXPECT_EQ(folder_contents(folder), before);
    }
}

// ---------------------------------------------------------------------------------------
// An empty file as the source.

// An empty file is no disc of any type: without a type, and with a type or a compression
// named, it is refused with its own message, before LibDsk is asked (which would answer with
// a stale system error), by the conversion and the listing alike. A way to name it is one row.
TEST(HostileSources, EmptyFileIsRefusedWithItsOwnMessage) {
    testutil::temp_dir dir;
    const std::string src = dir.file("empty.img");
    testutil::write_file(src, {});
    std::vector<std::string> ways = {"", "-icomp sq", "-itype dsk -icomp sq"};
    for (const std::string_view type : fuzzcont::source_types) {
        ways.push_back("-itype " + std::string(type));
    }
    for (const std::string& way : ways) {
        SCOPED_TRACE("[" + way + "]");
        const std::string out = dir.file("out.dsk");
        for (const char* mode : {"", "--list "}) {
            const auto r = quarneld(mode + way + (way.empty() ? "" : " ") + quote(src) +
                                    (*mode ? "" : " " + quote(out)));
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "Can't open " + src + ": Source image is empty.\n");
        }
        EXPECT_FALSE(fs::exists(out));
        EXPECT_EQ(fs::file_size(src), 0u);
    }
}

// ---------------------------------------------------------------------------------------
// Defects inside LibDsk 1.5.9 that the container fuzzer met (and one EDSK sector-size code of
// 0xFF), each with its reproducer in tests/fuzz/libdsk-defects/ and its paragraph in
// docs/reliability.md. The test shows that each is still there, in LibDsk alone (the
// libdsk_alone tool, under AddressSanitizer), that the program contains each (a crash while
// the source is opened is reported as such, status 1, nothing created), and that each is
// documented. When LibDsk is mended, it fails: then the paragraph and the reproducer go.

enum class through_program { contained, refused };

struct defect_case {
    const char* file;
    const char* itype;      // "-": detected
    int alone_status;       // libdsk_alone's: 1 a sanitizer report, 3 lost memory, 0 clean
    const char* alone_says; // in its report
    const char* in_libdsk;  // the LibDsk function its report names
    bool leaves_file;       // a decompressed copy is left in TMPDIR
    through_program program;
    const char* refusal; // LibDsk's text after "Can't open SRC: ", when refused
};

const defect_case defect_cases[] = {
    // Their track headers list more sector data than the track block holds: the program's own
    // check of the headers refuses them before LibDsk opens them.
    {"cpcemu-overread.dsk", "-", 1, "heap-buffer-overflow", "ldbs_putblock", false,
     through_program::refused, "Disc image file is corrupt."},
    {"cpcemu-crash.dsk", "-", 1, "SEGV", "dsk_open", false, through_program::refused,
     "Disc image file is corrupt."},
    {"copyqm-crash.cqm", "-", 1, "SEGV", "drv_qm_open", false, through_program::contained, ""},
    {"cfi-crash.cfi", "cfi", 1, "SEGV", "cfi_open", false, through_program::contained, ""},
    // An EDSK file (the sample's first five tracks, made by dsktrans) whose directory track
    // gives its first sector the size code 0xFF: a division by zero.
    {"edsk-size-code.dsk", "-", 1, "FPE", "dsk_open", false, through_program::contained, ""},
    // LibDsk's text of a stale system error, as for a source cut short.
    {"sq-crash.sq", "-", 1, "SEGV", "sq_open", true, through_program::refused,
     "No such file or directory"},
    {"sq-temp-file.sq", "-", 0, "", "", true, through_program::refused,
     "No such file or directory"},
    {"imd-leak.imd", "-", 3, "LeakSanitizer", "imd_open", false, through_program::refused,
     "Missing address mark."},
    {"cfi-leak.cfi", "cfi", 3, "LeakSanitizer", "cfi_open", false, through_program::refused,
     "Disc rejected by driver."},
};

// In a sanitizer build the runs get testutil::crash_asan_options, so the sanitizer's report of
// a fault it finds through its interceptors (inside LibDsk) comes first on standard error.
constexpr bool sanitized = testutil::sanitized_build;
const std::string crash_env = std::string(testutil::crash_asan_options) + " ";

// The run's standard error is the one line, after a sanitizer's report in a sanitizer build.
void expect_only_line(const std::string& err, const std::string& line) {
    if (sanitized && err.size() > line.size()) {
        EXPECT_EQ(err.substr(err.size() - line.size()), line) << err;
    } else {
        EXPECT_EQ(err, line);
    }
}

std::size_t files_in(const testutil::temp_dir& dir) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()));
}

TEST(LibDskDefects, EachIsStillThereAloneAndThroughTheProgram) {
    for (const defect_case& dc : defect_cases) {
        SCOPED_TRACE(dc.file);
        testutil::temp_dir dir;
        const std::string src = dir.file(dc.file);
        fs::copy_file(std::string(LIBDSK_DEFECTS) + "/" + dc.file, src);
        const std::string before = reliability::file_checksum(src);

        testutil::temp_dir tmp;
        const std::string tmp_env = "TMPDIR=" + quote(tmp.path().string()) + " ";
        const auto alone =
            testutil::run(tmp_env + "ASAN_OPTIONS=fast_unwind_on_malloc=0 " + timeout_prefix +
                          quote(LIBDSK_ALONE_BIN) + " " + quote(src) + " " + dc.itype + " -");
        EXPECT_EQ(alone.status, dc.alone_status) << alone.err;
        EXPECT_NE(alone.err.find(dc.alone_says), std::string::npos) << alone.err;
        if (*dc.in_libdsk != '\0') {
            EXPECT_NE(alone.err.find(std::string(" in ") + dc.in_libdsk + " "), std::string::npos)
                << alone.err;
        }
        EXPECT_EQ(files_in(tmp), dc.leaves_file ? 1u : 0u);

        const std::string out = dir.file("out.dsk");
        const std::string itype =
            std::string(dc.itype) == "-" ? "" : std::string("-itype ") + dc.itype + " ";
        const std::string reason = dc.program == through_program::contained
                                       ? std::string("LibDsk crashed reading this image.")
                                       : std::string(dc.refusal);
        // A conversion, and a listing of the source (which creates nothing anyway).
        for (const bool list : {false, true}) {
            SCOPED_TRACE(list ? "--list" : "conversion");
            testutil::temp_dir tmp2;
            const std::string args =
                list ? "--list " + itype + quote(src) : itype + quote(src) + " " + quote(out);
            const auto r =
                quarneld(args, "TMPDIR=" + quote(tmp2.path().string()) + " " + crash_env);
            EXPECT_EQ(r.status, 1);
            expect_only_line(r.err, "Can't open " + src + ": " + reason + "\n");
            EXPECT_FALSE(fs::exists(out));
            EXPECT_EQ(files_in(tmp2), dc.leaves_file ? 1u : 0u);
            EXPECT_EQ(reliability::file_checksum(src), before);
            EXPECT_EQ(files_in(dir), 1u) << "something was created beside the source";
        }
    }
}

TEST(LibDskDefects, EachReproducerIsDocumented) {
    const std::vector<uint8_t> doc = testutil::read_file(RELIABILITY_DOC);
    const std::string text(doc.begin(), doc.end());
    std::vector<std::string> on_disc;
    for (const fs::directory_entry& e : fs::directory_iterator(LIBDSK_DEFECTS)) {
        on_disc.push_back(e.path().filename().string());
    }
    std::sort(on_disc.begin(), on_disc.end());
    std::vector<std::string> tested;
    for (const defect_case& dc : defect_cases) {
        tested.emplace_back(dc.file);
        EXPECT_NE(text.find(std::string("libdsk-defects/") + dc.file), std::string::npos)
            << dc.file << " is not named in " << RELIABILITY_DOC;
    }
    std::sort(tested.begin(), tested.end());
    EXPECT_EQ(on_disc, tested); // every reproducer is tested, every tested one is there
}

} // namespace
