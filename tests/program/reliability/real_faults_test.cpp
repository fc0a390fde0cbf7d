// SPDX-License-Identifier: GPL-3.0-or-later
// Real faults, end to end with the real program: a full output device, a source image cut
// short, a compressed source with damaged data, an extended DSK source whose sectors report
// data errors. Each must end with a clear message and the right status, and no run may
// change a byte of its source image.
#include "reliability_support.h"
#include "srcfixture.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace sf = srcfixture;
using testutil::quote;

testutil::run_result quarneld(const std::string& args, const std::string& env = "") {
    return testutil::run_quarneld(args, env, "", testutil::epoch::inherited);
}

// A source of four files that together fill most of the disc; blocks are given out in file
// order from block 4, so the later files lie in the second half of the image.
struct four_files {
    sf::disc d = sf::make_disc(sf::layout::standard);
    std::vector<std::vector<uint8_t>> data;
    four_files() {
        const std::size_t sizes[] = {30 * 1024, 29 * 1024, 30 * 1024, 20 * 1024};
        const char* names[] = {"FIRST", "SECOND", "THIRD", "FOURTH"};
        for (int i = 0; i < 4; ++i) {
            data.push_back(sf::pattern(sizes[i], 100 + i));
            data.back()[0] = 'A'; // no short header
            sf::add_file(d, 0, names[i], "DAT", data.back());
        }
    }
};

// Copies a file out of an output image with cpmtools, with our diskdefs in the folder.
std::vector<uint8_t> cpm_file(const testutil::temp_dir& dir, const std::string& image,
                              const std::string& format, const std::string& name) {
    std::filesystem::copy_file(testutil::diskdefs_path(), dir.file("diskdefs"),
                               std::filesystem::copy_options::overwrite_existing);
    const std::string out = dir.file("extracted");
    std::filesystem::remove(out);
    testutil::run("cpmcp -f " + format + " -T dsk " + quote(image) + " 0:" + name + " " +
                      quote(out),
                  dir.path().string());
    return testutil::read_file(out);
}

// The image is built in private, so the device meets its first write when the finished
// image is put there.
TEST(RealFaults, FullDeviceAsRawOutputFailsWhenTheImageIsPutThere) {
    testutil::temp_dir dir;
    const std::string src = dir.file("source.dsk");
    ASSERT_EQ(sf::write_image(four_files().d, src, "dsk"), DSK_ERR_OK);
    const std::string before = reliability::file_checksum(src);

    const auto r = quarneld("-otype raw " + quote(src) + " /dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("Cannot close /dev/full: ") + std::strerror(ENOSPC) + "\n");
    EXPECT_EQ(reliability::file_checksum(src), before);
}

TEST(RealFaults, FullDeviceAsDskOutputFailsAtClose) {
    testutil::temp_dir dir;
    const std::string src = dir.file("source.dsk");
    ASSERT_EQ(sf::write_image(four_files().d, src, "dsk"), DSK_ERR_OK);
    const std::string before = reliability::file_checksum(src);

    // In a sanitizer build, LibDsk's own leak on this error path is not the program's.
    const std::string env = testutil::libdsk_leaks_env(LIBDSK_LEAK_SUPPRESSIONS);
    for (const char* opts : {"", "-dos -xlt "}) {
        SCOPED_TRACE(opts);
        const auto r = quarneld(std::string(opts) + quote(src) + " /dev/full", env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("Cannot close /dev/full: ") + std::strerror(ENOSPC) + "\n");
        EXPECT_EQ(reliability::file_checksum(src), before);
    }
}

TEST(RealFaults, SourceCutInHalfLosesOnlyTheFilesPastTheCut) {
    testutil::temp_dir dir;
    const four_files f;
    const std::string full = dir.file("full.raw");
    ASSERT_EQ(sf::write_image(f.d, full, "raw"), DSK_ERR_OK);
    std::vector<uint8_t> bytes = testutil::read_file(full);
    ASSERT_EQ(bytes.size(), static_cast<std::size_t>(sf::image_size));
    // Half the disc: logical sectors 0-319, so blocks up to 63. FIRST (blocks 4-33) and
    // SECOND (34-62) lie before the cut, THIRD (63-92) runs across it, FOURTH is past it.
    bytes.resize(sf::image_size / 2);
    const std::string src = dir.file("half.raw");
    testutil::write_file(src, bytes);
    const std::string before = reliability::file_checksum(src);

    const std::string out = dir.file("out.dsk");
    const auto r = quarneld(quote(src) + " " + quote(out)); // type detected, as a user would
    EXPECT_EQ(r.status, 0);
    const std::string lost = std::string(" (") + dsk_strerror(DSK_ERR_NOADDR) + ")\n";
    EXPECT_EQ(r.err, "Warning: " + src + " holds 81920 bytes; a source disc image holds 163840.\n" +
                         "Failed to convert file: <0>THIRD   .DAT" + lost +
                         "Failed to convert file: <0>FOURTH  .DAT" + lost);
    EXPECT_EQ(reliability::file_checksum(src), before);

    // The files before the cut are whole on the output.
    EXPECT_TRUE(cpm_file(dir, out, "quarneld-default", "FIRST.DAT") == f.data[0]);
    EXPECT_TRUE(cpm_file(dir, out, "quarneld-default", "SECOND.DAT") == f.data[1]);
}

TEST(RealFaults, SourceCutInsideTheDirectoryCannotBeOpened) {
    testutil::temp_dir dir;
    const std::string full = dir.file("full.raw");
    ASSERT_EQ(sf::write_image(four_files().d, full, "raw"), DSK_ERR_OK);
    std::vector<uint8_t> bytes = testutil::read_file(full);
    // The directory is cylinder 4; keep its first half only.
    bytes.resize(4 * sf::sectors_per_track * sf::sector_size + 8 * sf::sector_size);
    const std::string src = dir.file("cut.raw");
    testutil::write_file(src, bytes);
    const std::string before = reliability::file_checksum(src);

    const std::string out = dir.file("out.dsk");
    const auto r = quarneld("-itype raw " + quote(src) + " " + quote(out));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Can't open " + src + ": " + std::string(dsk_strerror(DSK_ERR_NOADDR)) + "\n");
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_EQ(reliability::file_checksum(src), before);
}

// A squeezed image with bytes of its compressed data overwritten.
struct damage_case {
    const char* what;
    double at; // where in the compressed file, as a fraction of its length
};

TEST(RealFaults, DamagedCompressedSourceIsRefused) {
    testutil::temp_dir dir;
    const std::string good = dir.file("good.sq");
    ASSERT_EQ(sf::write_image(four_files().d, good, "dsk", "sq"), DSK_ERR_OK);
    const std::vector<uint8_t> packed = testutil::read_file(good);
    ASSERT_GT(packed.size(), 1000u);

    // The undamaged image converts: the damage is what the runs below see.
    const auto ok = quarneld(quote(good) + " " + quote(dir.file("good-out.dsk")));
    ASSERT_EQ(ok.status, 0) << ok.err;

    const damage_case cases[] = {
        {"near the start of the data", 0.05}, {"in the middle", 0.5}, {"near the end", 0.95}};
    for (const damage_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bad = packed;
        const auto at = static_cast<std::size_t>(static_cast<double>(bad.size()) * c.at);
        for (std::size_t k = at; k < at + 16 && k < bad.size(); ++k) {
            bad[k] = static_cast<uint8_t>(~bad[k]);
        }
        const std::string src = dir.file("damaged.sq");
        testutil::write_file(src, bad);
        const std::string before = reliability::file_checksum(src);
        const std::string out = dir.file("out.dsk");
        std::filesystem::remove(out);

        const auto r = quarneld(quote(src) + " " + quote(out));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  "Can't open " + src + ": " + std::string(dsk_strerror(DSK_ERR_COMPRESS)) + "\n");
        EXPECT_FALSE(std::filesystem::exists(out));
        EXPECT_EQ(reliability::file_checksum(src), before);
    }
}

TEST(RealFaults, CompressedSourceCutShortIsRefused) {
    testutil::temp_dir dir;
    const std::string good = dir.file("good.sq");
    ASSERT_EQ(sf::write_image(four_files().d, good, "dsk", "sq"), DSK_ERR_OK);
    std::vector<uint8_t> packed = testutil::read_file(good);
    packed.resize(packed.size() / 2);
    const std::string src = dir.file("cut.sq");
    testutil::write_file(src, packed);
    const std::string before = reliability::file_checksum(src);
    const std::string out = dir.file("out.dsk");

    const auto r = quarneld(quote(src) + " " + quote(out));
    EXPECT_EQ(r.status, 1);
    // LibDsk's text here is whatever system error it last met; the line is still ours.
    EXPECT_EQ(r.err.rfind("Can't open " + src + ": ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_EQ(reliability::file_checksum(src), before);
}

// Marks every sector of one cylinder of an extended DSK image as read with a CRC error in
// its data field (ST1 bit 5 and ST2 bit 5 in the track's sector information list).
void mark_data_errors(std::vector<uint8_t>& edsk, int cylinder) {
    constexpr std::size_t disc_info_len = 256;
    constexpr std::size_t track_count_at = 0x30;
    constexpr std::size_t track_sizes_at = 0x34; // high byte of each track's length
    constexpr std::size_t sector_count_at = 0x15;
    constexpr std::size_t sector_info_at = 0x18;
    constexpr std::size_t sector_info_len = 8;
    constexpr std::size_t st1_at = 4;
    constexpr std::size_t st2_at = 5;
    constexpr uint8_t st1_data_error = 0x20;
    constexpr uint8_t st2_data_error = 0x20;
    ASSERT_EQ(std::string(edsk.begin(), edsk.begin() + 8), "EXTENDED");
    ASSERT_LT(cylinder, edsk[track_count_at]);
    std::size_t track = disc_info_len;
    for (int c = 0; c < cylinder; ++c) {
        track += static_cast<std::size_t>(edsk[track_sizes_at + c]) * 256;
    }
    ASSERT_EQ(std::string(edsk.begin() + track, edsk.begin() + track + 10), "Track-Info");
    for (int s = 0; s < edsk[track + sector_count_at]; ++s) {
        const std::size_t info = track + sector_info_at + sector_info_len * s;
        edsk[info + st1_at] |= st1_data_error;
        edsk[info + st2_at] |= st2_data_error;
    }
}

TEST(RealFaults, ExtendedDskSectorsWithDataErrors) {
    testutil::temp_dir dir;
    const four_files f;
    const std::string clean = dir.file("clean.edsk");
    ASSERT_EQ(sf::write_image(f.d, clean, "edsk"), DSK_ERR_OK);
    const std::vector<uint8_t> image = testutil::read_file(clean);
    const std::string data_error = dsk_strerror(DSK_ERR_DATAERR);

    struct edsk_case {
        const char* what;
        int cylinder;
        int status;
        std::string err;
        bool output;
    };
    // Cylinder 4 is the directory; cylinder 10 holds blocks 24-27 (FIRST); cylinder 25
    // holds blocks 84-87 (THIRD).
    const std::string src = dir.file("faulty.edsk");
    const edsk_case cases[] = {
        {"directory track", 4, 1, "Can't open " + src + ": " + data_error + "\n", false},
        {"a track of FIRST", 10, 0,
         "Failed to convert file: <0>FIRST   .DAT (" + data_error + ")\n", true},
        {"a track of THIRD", 25, 0,
         "Failed to convert file: <0>THIRD   .DAT (" + data_error + ")\n", true},
    };
    for (const edsk_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bad = image;
        mark_data_errors(bad, c.cylinder);
        testutil::write_file(src, bad);
        const std::string before = reliability::file_checksum(src);
        const std::string out = dir.file("out.dsk");
        std::filesystem::remove(out);

        const auto r = quarneld(quote(src) + " " + quote(out));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(std::filesystem::exists(out), c.output);
        EXPECT_EQ(reliability::file_checksum(src), before);
        if (c.output) {
            // A file on good tracks is whole.
            EXPECT_TRUE(cpm_file(dir, out, "quarneld-default", "SECOND.DAT") == f.data[1]);
        }
    }
}

} // namespace
