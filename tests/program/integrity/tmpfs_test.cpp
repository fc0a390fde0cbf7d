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
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <string>
#include <unistd.h>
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

    // Every image is built in private, so every type meets the full file system when the
    // finished image is put in place, and says so.
    const std::string full = "Cannot close good.dsk: " + std::string(std::strerror(ENOSPC));
    const full_case cases[] = {
        {"dsk", {}, full, 0, false},
        {"edsk", {"-otype", "edsk"}, full, 0, false},
        {"raw", {"-otype", "raw"}, full, 0, false},
        {"720K dsk with the DOS overlay", {"-dos", "-xlt"}, full, 0, false},
        {"teledisk, nothing written", {"-otype", "tele"}, full, 0, false},
        {"teledisk, cut short", {"-otype", "tele"}, full, 20480, false},
        {"squeezed, nothing written", {"-ocomp", "sq"}, full, 0, true},
        {"squeezed, cut short", {"-ocomp", "sq"}, full, 20480, true},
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

// Uses up every inode of the file system at `mnt` with empty files named ino-N; how many.
int use_up_inodes(const std::string& mnt) {
    int n = 0;
    while (true) {
        const std::string name = mnt + "/ino-" + std::to_string(n);
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            return n;
        }
        close(fd);
        ++n;
    }
}

// A tmpfs with no inode left: no temporary file can be made beside the output, so the
// image is finished in private and written over the existing file in one pass. Where that
// write fails (no room for a larger image) the old bytes go back and the run says why;
// where it fits, the file holds the whole new image; SIGTERM at any moment leaves one or the
// other. A new output cannot be made at all, and is refused before anything is written.
TEST(NoInodeLeft, OutputIsWrittenInPlaceAndKeepsItsOldBytesOnAFailure) {
    temp_dir dir;
    const std::string mnt = dir.file("mnt");
    fs::create_directory(mnt);
    const integrity::tmpfs_mount m(mnt, "size=1m,nr_inodes=64,mode=0755");
    if (!m.ok()) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(m.error());
    }
    temp_dir scratch;
    const std::vector<uint8_t> old_image =
        integrity::reference_image({"-180"}, integrity::old_epoch, scratch);
    const std::vector<uint8_t> fresh =
        integrity::reference_image({}, integrity::new_epoch, scratch);
    ASSERT_EQ(old_image.size(), fresh.size());
    const std::string good = mnt + "/good.dsk";
    const std::vector<uint8_t> small_old(100, 0x4F);

    // No room for the larger image: the write fails, the 100 old bytes come back.
    testutil::write_file(good, small_old);
    ASSERT_GT(integrity::fill_file_system(mnt + "/filler"), 0u);
    ASSERT_GT(use_up_inodes(mnt), 0);
    const std::set<std::string> names = folder_names(mnt);
    const auto failed = convert({}, mnt, scratch.path().string());
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "Cannot close good.dsk: " + std::string(std::strerror(ENOSPC)) + "\n");
    EXPECT_TRUE(read_file(good) == small_old);
    EXPECT_EQ(folder_names(mnt), names);

    // A new output has no inode to be made in.
    std::string cmd = "TMPDIR=" + quote(scratch.path().string()) + " timeout 60 " +
                      quote(testutil::quarneld_bin()) + " " + quote(integrity::sample_source()) +
                      " new.dsk";
    const auto refused = testutil::run(cmd, mnt);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Can't create new.dsk: " + std::string(std::strerror(ENOSPC)) + "\n");
    EXPECT_EQ(folder_names(mnt), names);

    // An old image of the same size: the new one fits where it lies.
    fs::remove(mnt + "/filler");
    testutil::write_file(good, old_image);
    ASSERT_GT(integrity::fill_file_system(mnt + "/filler"), 0u);
    ASSERT_EQ(folder_names(mnt), names);
    const auto fits = convert({}, mnt, scratch.path().string());
    EXPECT_EQ(fits.status, 0) << fits.err;
    EXPECT_TRUE(read_file(good) == fresh);

    // SIGTERM at moments across the run: the old image or the whole new one.
    int old_kept = 0;
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        testutil::write_file(good, old_image);
        const std::string delay = "0.00" + std::to_string(i % 10);
        testutil::run("SOURCE_DATE_EPOCH=" + std::string(integrity::new_epoch) + " TMPDIR=" +
                          quote(scratch.path().string()) + " " + quote(testutil::quarneld_bin()) +
                          " " + quote(integrity::sample_source()) +
                          " good.dsk >/dev/null 2>&1 & sleep " + delay + "; kill $!; wait",
                      mnt);
        const std::vector<uint8_t> now = read_file(good);
        EXPECT_TRUE(now == old_image || now == fresh) << now.size() << " bytes of neither";
        old_kept += now == old_image ? 1 : 0;
        EXPECT_EQ(folder_names(mnt), names);
    }
    std::printf("SIGTERM left the old image %d times of 20\n", old_kept);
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
