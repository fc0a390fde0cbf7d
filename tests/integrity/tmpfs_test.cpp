// SPDX-License-Identifier: GPL-3.0-or-later
// A real file system that is full or read-only: a small tmpfs mounted for each test (skipped
// where mounting is not permitted) and unmounted after it. An existing good image on it must
// come through a failed run byte for byte, with no temporary file left beside it.
#include "integrity_support.h"
#include "testutil.h"

#include <libdsk.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using integrity::folder_names;
using testutil::quote;
using testutil::read_file;
using testutil::temp_dir;

// The real program in `cwd`, writing `good.dsk` there; LibDsk's own leak on the error paths
// is not counted against it in a sanitizer build, and its working files go to `tmpdir` (a
// squeezed image that does not read back leaves one).
testutil::run_result convert(const std::vector<std::string>& opts, const std::string& cwd,
                             const std::string& tmpdir) {
    std::string args;
    for (const std::string& o : opts) {
        args += quote(o) + " ";
    }
    return testutil::run_quarneld(args + quote(integrity::sample_source()) + " good.dsk",
                                  "TMPDIR=" + quote(tmpdir) + " " +
                                      testutil::libdsk_leaks_env(LIBDSK_LEAK_SUPPRESSIONS),
                                  cwd);
}

struct full_case {
    const char* what;
    std::vector<std::string> opts;
    std::string err;     // the line on standard error
    std::uintmax_t room; // bytes left free once the file system is full
    bool compressed;     // compare images uncompressed (a squeezed file holds its own name)
};

TEST(FullFileSystem, FailedRunLeavesTheOldImageAndNothingElse) {
    temp_dir dir;
    const std::string mnt = dir.file("mnt");
    fs::create_directory(mnt);
    const integrity::tmpfs_mount m(mnt, "size=1m,mode=0755");
    if (!m.ok()) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(m.error());
    }
    temp_dir scratch;
    const std::vector<uint8_t> old_image =
        integrity::reference_image({"-180"}, integrity::old_epoch, scratch);
    ASSERT_FALSE(old_image.empty());
    const std::string good = mnt + "/good.dsk";
    const std::string filler = mnt + "/filler";

    // DSK and most types write the image when it is closed, a raw image while it is
    // formatted. LibDsk's Teledisk writer and its compressor report no failed write: such an
    // image is read back before it may replace anything.
    const std::string no_space = std::strerror(ENOSPC);
    const std::string corrupt = dsk_strerror(DSK_ERR_CORRUPT);
    const full_case cases[] = {
        {"dsk", {}, "Cannot close good.dsk: " + no_space, 0, false},
        {"edsk", {"-otype", "edsk"}, "Cannot close good.dsk: " + no_space, 0, false},
        {"raw", {"-otype", "raw"}, "Can't create good.dsk: " + no_space, 0, false},
        {"720K dsk with the DOS overlay",
         {"-dos", "-xlt"},
         "Cannot close good.dsk: " + no_space,
         0,
         false},
        {"teledisk, nothing written",
         {"-otype", "tele"},
         "Cannot close good.dsk: " + corrupt,
         0,
         false},
        {"teledisk, cut short",
         {"-otype", "tele"},
         "Cannot close good.dsk: " + corrupt,
         20480,
         false},
        {"squeezed, nothing written",
         {"-ocomp", "sq"},
         "Cannot close good.dsk: " + corrupt,
         0,
         true},
        {"squeezed, cut short", {"-ocomp", "sq"}, "Cannot close good.dsk: " + corrupt, 20480, true},
    };
    for (const full_case& c : cases) {
        SCOPED_TRACE(c.what);
        testutil::write_file(good, old_image);
        ASSERT_TRUE(read_file(good) == old_image);
        const std::size_t filled = integrity::fill_file_system(filler);
        ASSERT_GT(filled, c.room);
        fs::resize_file(filler, filled - c.room);

        const auto r = convert(c.opts, mnt, scratch.path().string());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err + "\n");
        EXPECT_TRUE(read_file(good) == old_image);
        EXPECT_EQ(folder_names(mnt), (std::set<std::string>{"filler", "good.dsk"}));

        // With room again, the same run replaces the image: the failure was the full disc.
        fs::remove(filler);
        const auto ok = convert(c.opts, mnt, scratch.path().string());
        EXPECT_EQ(ok.status, 0) << ok.err;
        EXPECT_EQ(folder_names(mnt), std::set<std::string>{"good.dsk"});
        const std::string ref = scratch.file("reference.dsk");
        testutil::write_file(ref,
                             integrity::reference_image(c.opts, integrity::new_epoch, scratch));
        if (c.compressed) {
            const std::vector<uint8_t> raw = read_file(testutil::to_raw(good, scratch));
            EXPECT_FALSE(raw.empty());
            EXPECT_TRUE(raw == read_file(testutil::to_raw(ref, scratch)));
        } else {
            EXPECT_TRUE(read_file(good) == read_file(ref));
        }
    }
}

TEST(ReadOnlyFileSystem, OutputIsRefusedAsBeforeAndLeftAlone) {
    temp_dir dir;
    const std::string mnt = dir.file("mnt");
    fs::create_directory(mnt);
    integrity::tmpfs_mount m(mnt, "size=1m,mode=0755");
    if (!m.ok()) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(m.error());
    }
    const std::vector<uint8_t> old_image(4096, 0x5A);
    testutil::write_file(mnt + "/good.dsk", old_image);
    ASSERT_TRUE(m.remount_read_only());

    const auto r = convert({}, mnt, dir.path().string());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("Can't create good.dsk: ") + std::strerror(EROFS) + "\n");
    EXPECT_TRUE(read_file(mnt + "/good.dsk") == old_image);
    EXPECT_EQ(folder_names(mnt), std::set<std::string>{"good.dsk"});
}

} // namespace
