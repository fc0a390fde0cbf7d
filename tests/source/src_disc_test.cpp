// SPDX-License-Identifier: GPL-3.0-or-later
// The source disc reader's layout: where the directory track and each block are read from,
// in which order, one dsk_pread per sector, and how a failing or impossible read ends.
// Both layouts, in raw, dsk and edsk images written by the fixture builder. Opening the
// source: the private copy LibDsk is given (in memory or in an unlinked file, sparse where
// the source is), which LibDsk's writes reach and the source never does; an empty file
// refused whatever the type; the byte count of a source opened as raw.

#include "source/source.h"

#include "common/errors.h"

#include "dskfault.h"
#include "source_test_util.h"
#include "srcfixture.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace srctest;
using dskfault::call;
using quarneld::src_block_size;
using quarneld::src_disc;
using quarneld::src_track_bytes;
using testutil::temp_dir;

// What each layout must look like on the disc, written out here as plain numbers.
struct layout_truth {
    bool cpm;
    uint32_t dir_cyl;
    std::array<int, 16> order; // physical sector of sector index 0 to 15
    int last_block;
};

constexpr layout_truth default_truth{
    false, 4, {0, 7, 14, 5, 12, 3, 10, 1, 8, 15, 6, 13, 4, 11, 2, 9}, 143};
constexpr layout_truth cpm_truth{
    true, 2, {0, 5, 10, 15, 4, 9, 14, 3, 8, 13, 2, 7, 12, 1, 6, 11}, 151};

const layout_truth& truth(bool cpm) {
    return cpm ? cpm_truth : default_truth;
}

// Distinct contents for every physical sector of the disc.
sf::sector_bytes mark(uint32_t cyl, int phys) {
    const std::vector<uint8_t> p = sf::pattern(sf::sector_size, 1000 + cyl * 16 + phys);
    sf::sector_bytes s;
    std::copy(p.begin(), p.end(), s.begin());
    return s;
}

sf::disc marked_disc(bool cpm) {
    sf::disc d = sf::make_disc(layout_of(cpm));
    for (int c = 0; c < sf::cylinders; ++c) {
        for (int p = 0; p < sf::sectors_per_track; ++p) {
            sf::set_sector(d, c, p, mark(static_cast<uint32_t>(c), p));
        }
    }
    return d;
}

// The marks of these physical sectors of one cylinder, one after the other.
std::vector<uint8_t> marks_of(uint32_t cyl, std::span<const int> sectors) {
    std::vector<uint8_t> out;
    for (int s : sectors) {
        const sf::sector_bytes m = mark(cyl, s);
        out.insert(out.end(), m.begin(), m.end());
    }
    return out;
}

std::span<const int> first_n(const std::array<int, 16>& order, int n) {
    return std::span<const int>(order).first(static_cast<std::size_t>(n));
}

// ---------------------------------------------------------------------------------------
// Both layouts in each image type.

class LayoutAndType : public ::testing::TestWithParam<std::tuple<bool, const char*>> {
  protected:
    bool cpm() const { return std::get<0>(GetParam()); }
    const char* type() const { return std::get<1>(GetParam()); }
    const layout_truth& t() const { return truth(cpm()); }

    // Writes d as an image of this test's type and opens it into src_.
    void open(const sf::disc& d) {
        ASSERT_EQ(open_image(d, dir_.file(std::string("src.") + type()), type(), src_), DSK_ERR_OK);
        dskfault::reset();
    }

    temp_dir dir_;
    src_disc src_;
};

TEST_P(LayoutAndType, DirectoryTrackIsReadInSkewOrderSectorIndexFirst) {
    open(marked_disc(cpm()));

    ASSERT_EQ(quarneld::src_read_dir(src_), DSK_ERR_OK);

    EXPECT_EQ(preads(), on_cylinder(t().dir_cyl, t().order));
    for (int i = 0; i < sf::sectors_per_track; ++i) {
        const auto got =
            std::span<const uint8_t>(src_.src_dir)
                .subspan(static_cast<std::size_t>(i) * sf::sector_size, sf::sector_size);
        EXPECT_TRUE(same_bytes(got, mark(t().dir_cyl, t().order[static_cast<std::size_t>(i)])))
            << "sector index " << i << " should hold physical sector "
            << t().order[static_cast<std::size_t>(i)];
    }
}

TEST_P(LayoutAndType, DirectoryAndBlocksZeroToThreeHoldTheFixtureDirectory) {
    sf::disc d = sf::make_disc(layout_of(cpm()));
    const std::vector<uint8_t> bytes = sf::pattern(sf::dir_size, 77);
    for (int n = 0; n < sf::dir_entries; ++n) {
        sf::entry_bytes e;
        std::copy_n(bytes.begin() + n * sf::entry_size, sf::entry_size, e.begin());
        ASSERT_EQ(sf::set_entry(d, n, e), 0);
    }
    open(d);

    ASSERT_EQ(quarneld::src_read_dir(src_), DSK_ERR_OK);
    EXPECT_TRUE(same_bytes(src_.src_dir, d.dir));

    std::array<uint8_t, src_track_bytes> track{};
    ASSERT_EQ(quarneld::src_read_track(src_, static_cast<int>(t().dir_cyl), track), DSK_ERR_OK);
    EXPECT_TRUE(same_bytes(track, d.dir));

    std::array<uint8_t, src_track_bytes> blocks{};
    for (int b = 0; b < sf::dir_blocks; ++b) {
        std::span<uint8_t, src_block_size> into(blocks.data() + b * src_block_size, src_block_size);
        ASSERT_EQ(quarneld::src_read_block(src_, static_cast<uint16_t>(b), into), DSK_ERR_OK);
    }
    EXPECT_TRUE(same_bytes(blocks, d.dir));
}

struct block_case {
    int block;
    uint32_t cyl;
    std::array<int, 4> sectors; // physical sectors of the block's four logical sectors
};

const std::vector<block_case>& block_cases(bool cpm) {
    static const std::vector<block_case> standard{
        {0, 4, {0, 7, 14, 5}},  {3, 4, {4, 11, 2, 9}},    {4, 5, {0, 7, 14, 5}},
        {5, 5, {12, 3, 10, 1}}, {37, 13, {12, 3, 10, 1}}, {143, 39, {4, 11, 2, 9}},
    };
    static const std::vector<block_case> cpm_layout{
        {0, 2, {0, 5, 10, 15}}, {3, 2, {12, 1, 6, 11}},  {4, 3, {0, 5, 10, 15}},
        {5, 3, {4, 9, 14, 3}},  {37, 11, {4, 9, 14, 3}}, {151, 39, {12, 1, 6, 11}},
    };
    return cpm ? cpm_layout : standard;
}

TEST_P(LayoutAndType, BlocksAreReadFromTheirCylinderAndPhysicalSectors) {
    open(marked_disc(cpm()));

    for (const block_case& bc : block_cases(cpm())) {
        SCOPED_TRACE("block " + std::to_string(bc.block));
        dskfault::reset();
        std::array<uint8_t, src_block_size> buf{};
        ASSERT_EQ(quarneld::src_read_block(src_, static_cast<uint16_t>(bc.block), buf), DSK_ERR_OK);
        EXPECT_EQ(preads(), on_cylinder(bc.cyl, bc.sectors));
        EXPECT_TRUE(same_bytes(buf, marks_of(bc.cyl, bc.sectors)));
    }
}

TEST_P(LayoutAndType, EveryFileBlockHoldsWhatTheFixturePutThere) {
    sf::disc d = sf::make_disc(layout_of(cpm()));
    for (int b = sf::dir_blocks; b <= t().last_block; ++b) {
        ASSERT_EQ(sf::set_block(d, b, sf::pattern(sf::block_size, 5000 + b)), 0);
    }
    open(d);

    for (int b = sf::dir_blocks; b <= t().last_block; ++b) {
        std::array<uint8_t, src_block_size> buf{};
        ASSERT_EQ(quarneld::src_read_block(src_, static_cast<uint16_t>(b), buf), DSK_ERR_OK);
        EXPECT_TRUE(same_bytes(buf, d.blocks.at(b))) << "block " << b;
    }
    EXPECT_EQ(dskfault::count(call::pread), (t().last_block - sf::dir_blocks + 1) * 4);
}

TEST_P(LayoutAndType, BlocksPastTheLastSectorAreRefusedBeforeAnyRead) {
    open(marked_disc(cpm()));

    std::vector<int> refused;
    for (int b = t().last_block + 1; b <= 255; ++b) {
        refused.push_back(b);
    }
    // 16368 and 16376 put block 0 of the two layouts at sector 65536: in 16-bit arithmetic
    // they would wrap back onto the first tracks of the disc.
    for (int b : {16368, 16376, 16368 + 100, 16384, 32768, 49152, 65535}) {
        refused.push_back(b);
    }

    for (int b : refused) {
        dskfault::reset();
        std::array<uint8_t, src_block_size> buf;
        buf.fill(0xA5);
        EXPECT_EQ(quarneld::src_read_block(src_, static_cast<uint16_t>(b), buf), DSK_ERR_BADPARM)
            << "block " << b;
        EXPECT_EQ(dskfault::count(call::pread), 0) << "block " << b;
        EXPECT_EQ(std::count(buf.begin(), buf.end(), 0xA5), src_block_size) << "block " << b;
    }
}

// An injected read failure: which dsk_pread fails, and with what code.
struct fault_case {
    int nth;
    dsk_err_t code;
};

TEST_P(LayoutAndType, FailingDirectorySectorEndsTheReadWithItsCode) {
    open(marked_disc(cpm()));

    for (const fault_case fc : {fault_case{1, DSK_ERR_DATAERR}, fault_case{8, DSK_ERR_NOADDR},
                                fault_case{9, DSK_ERR_DATAERR}, fault_case{16, DSK_ERR_SEEKFAIL}}) {
        SCOPED_TRACE("failing read " + std::to_string(fc.nth));
        dskfault::reset();
        quarneld::src_forget_reads(src_);
        dskfault::fail_nth(call::pread, fc.nth, fc.code);
        EXPECT_EQ(quarneld::src_read_dir(src_), fc.code);
        EXPECT_EQ(preads(), on_cylinder(t().dir_cyl, first_n(t().order, fc.nth)));
    }
}

TEST_P(LayoutAndType, FailingBlockSectorEndsTheReadWithItsCode) {
    open(marked_disc(cpm()));

    const block_case& five = block_cases(cpm())[3];
    ASSERT_EQ(five.block, 5);
    for (const fault_case fc : {fault_case{2, DSK_ERR_DATAERR}, fault_case{3, DSK_ERR_NOADDR},
                                fault_case{4, DSK_ERR_NODATA}}) {
        SCOPED_TRACE("failing read " + std::to_string(fc.nth));
        dskfault::reset();
        quarneld::src_forget_reads(src_);
        dskfault::fail_nth(call::pread, fc.nth, fc.code);
        std::array<uint8_t, src_block_size> buf{};
        EXPECT_EQ(quarneld::src_read_block(src_, 5, buf), fc.code);
        EXPECT_EQ(preads(), on_cylinder(five.cyl, std::span<const int>(five.sectors)
                                                      .first(static_cast<std::size_t>(fc.nth))));
    }
}

std::string param_name(const ::testing::TestParamInfo<std::tuple<bool, const char*>>& pi) {
    return std::string(layout_name(std::get<0>(pi.param))) + "_" + std::get<1>(pi.param);
}

INSTANTIATE_TEST_SUITE_P(Images, LayoutAndType,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values("raw", "dsk", "edsk")),
                         param_name);

TEST(SkewTable, FollowsTheLayout) {
    const quarneld::skew_map standard = quarneld::make_skew_table(quarneld::src_layout_of(false));
    const quarneld::skew_map cpm = quarneld::make_skew_table(quarneld::src_layout_of(true));
    for (std::size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(standard[i], default_truth.order[i]) << "entry " << i;
        EXPECT_EQ(cpm[i], cpm_truth.order[i]) << "entry " << i;
    }
}

// ---------------------------------------------------------------------------------------
// A real bad sector: an extended DSK image whose sector carries a data-error status.

namespace edsk {
constexpr std::size_t disc_info_size = 0x100;  // the Disc-Info block before the first track
constexpr std::size_t track_size_table = 0x34; // one byte per track: its size / 256
constexpr std::size_t track_sector_count = 0x15;
constexpr std::size_t sector_info_list = 0x18; // 8 bytes per sector: C H R N ST1 ST2 len
constexpr std::size_t sector_info_size = 8;
constexpr std::size_t info_r = 2;
constexpr std::size_t info_st1 = 4;
constexpr std::size_t info_st2 = 5;
constexpr uint8_t st1_data_error = 0x20; // DE: CRC error
constexpr uint8_t st2_data_crc = 0x20;   // DD: the CRC error is in the data field
constexpr std::string_view track_magic = "Track-Info";
} // namespace edsk

// Marks physical sector `phys` of cylinder `cyl` (single-sided image) as read with a CRC
// error in its data field. Returns false when the image does not have that sector.
bool mark_crc_error(std::vector<uint8_t>& img, int cyl, int phys) {
    std::size_t track = edsk::disc_info_size;
    for (int c = 0; c < cyl; ++c) {
        track += static_cast<std::size_t>(img.at(edsk::track_size_table + c)) * 256;
    }
    if (track + edsk::sector_info_list > img.size() ||
        std::string_view(reinterpret_cast<const char*>(img.data() + track),
                         edsk::track_magic.size()) != edsk::track_magic) {
        return false;
    }
    const int count = img[track + edsk::track_sector_count];
    for (int i = 0; i < count; ++i) {
        const std::size_t info = track + edsk::sector_info_list + i * edsk::sector_info_size;
        if (img.at(info + edsk::info_r) == phys) {
            img[info + edsk::info_st1] = edsk::st1_data_error;
            img[info + edsk::info_st2] = edsk::st2_data_crc;
            return true;
        }
    }
    return false;
}

class EdskBadSector : public ::testing::TestWithParam<bool> {
  protected:
    // Writes a marked disc as an edsk image with one bad sector and opens it.
    void open_with_bad_sector(uint32_t cyl, int phys) {
        const std::string path = dir_.file("bad.edsk");
        ASSERT_EQ(sf::write_image(marked_disc(GetParam()), path, "edsk"), DSK_ERR_OK);
        std::vector<uint8_t> img = testutil::read_file(path);
        ASSERT_TRUE(mark_crc_error(img, static_cast<int>(cyl), phys));
        testutil::write_file(path, img);
        ASSERT_EQ(open_existing(path, "edsk", GetParam(), src_), DSK_ERR_OK);
        dskfault::reset();
    }

    temp_dir dir_;
    src_disc src_;
};

TEST_P(EdskBadSector, InTheDirectoryTrackEndsTheLoadWithDataError) {
    const layout_truth& t = truth(GetParam());
    // The sixth sector read of the directory track.
    open_with_bad_sector(t.dir_cyl, t.order[5]);

    EXPECT_EQ(quarneld::src_read_dir(src_), DSK_ERR_DATAERR);
    EXPECT_EQ(preads(), on_cylinder(t.dir_cyl, first_n(t.order, 6)));
}

TEST_P(EdskBadSector, InABlockEndsTheBlockReadWithDataError) {
    const block_case& five = block_cases(GetParam())[3];
    ASSERT_EQ(five.block, 5);
    // The third sector of block 5.
    open_with_bad_sector(five.cyl, five.sectors[2]);

    std::array<uint8_t, src_block_size> buf{};
    EXPECT_EQ(quarneld::src_read_block(src_, 5, buf), DSK_ERR_DATAERR);
    EXPECT_EQ(preads(), on_cylinder(five.cyl, std::span<const int>(five.sectors).first(3)));

    // The neighbouring block on the same track still reads.
    std::array<uint8_t, src_block_size> next{};
    ASSERT_EQ(block_cases(GetParam())[2].block, 4);
    EXPECT_EQ(quarneld::src_read_block(src_, 4, next), DSK_ERR_OK);
}

INSTANTIATE_TEST_SUITE_P(Layouts, EdskBadSector, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& pi) {
                             return std::string(layout_name(pi.param));
                         });

// ---------------------------------------------------------------------------------------
// Opening the source: the private copy that LibDsk is given in place of a regular file,
// the refusal of an empty file, and the size of a source opened as raw.

namespace q = quarneld;
namespace fs = std::filesystem;

// What /proc says an open descriptor of ours is.
std::string fd_target(int fd) {
    std::array<char, 4096> buf{};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), buf.data(), buf.size() - 1);
    return n < 0 ? std::string() : std::string(buf.data(), static_cast<std::size_t>(n));
}

std::size_t entries_in(const fs::path& dir) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

struct fd_closer {
    int fd;
    ~fd_closer() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// Below the limit the copy is in memory, above it in a file in TMPDIR that has no name; the
// copy holds the source's bytes, and writing to it leaves the source as it was.
TEST(SourceCopy, HoldsTheSourceInMemoryOrInAnUnlinkedFile) {
    struct row {
        const char* what;
        std::size_t bytes;
        long long limit;
        bool in_memory;
    };
    const row rows[] = {
        {"a source disc's size, in memory", 163840, q::src_private_memory_limit, true},
        {"an odd size, in memory", 100001, q::src_private_memory_limit, true},
        {"at the limit, in memory", 4096, 4096, true},
        {"over the limit, in a file", 4097, 4096, false},
        {"a source disc's size, in a file", 163840, 0, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        temp_dir dir;
        temp_dir tmp;
        testutil::env_override tmpdir("TMPDIR");
        tmpdir.set(tmp.path().string());
        const std::string path = dir.file("source.img");
        const std::vector<uint8_t> bytes = sf::pattern(r.bytes, 31);
        testutil::write_file(path, bytes);
        const fd_closer source{open(path.c_str(), O_RDONLY)};
        ASSERT_GE(source.fd, 0);

        q::src_private_source copy;
        ASSERT_EQ(q::src_make_private_source(source.fd, static_cast<long long>(r.bytes),
                                             static_cast<long long>(r.bytes), r.limit, nullptr,
                                             q::src_private_source_name, copy),
                  DSK_ERR_OK);
        EXPECT_EQ(copy.source_bytes, static_cast<long long>(r.bytes));
        EXPECT_EQ(std::string(copy.name.data()), "/proc/self/fd/" + std::to_string(copy.fd));
        EXPECT_EQ(testutil::read_file(copy.name.data()), bytes);
        const std::string target = fd_target(copy.fd);
        if (r.in_memory) {
            EXPECT_EQ(target.rfind("/memfd:quarneld-source", 0), 0u) << target;
        } else {
            EXPECT_EQ(target.rfind((tmp.path() / "quarneld-source.").string(), 0), 0u) << target;
            EXPECT_NE(target.find("(deleted)"), std::string::npos) << target;
        }
        EXPECT_EQ(entries_in(tmp.path()), 0u); // nothing left with a name

        // What a driver writes through the name goes to the copy only.
        testutil::write_file(copy.name.data(), std::vector<uint8_t>(r.bytes, 0));
        EXPECT_EQ(testutil::read_file(path), bytes);
    }
}

// The holes of a sparse source are not read or stored: a file of 1 GiB holding two stored
// pieces makes a copy of the same size holding the same two pieces, which takes no more room
// than they do.
TEST(SourceCopy, SparseSourceStaysSparse) {
    constexpr off_t size = off_t{1} << 30;
    constexpr off_t far = size / 2 + 12345;
    for (long long limit : {q::src_private_memory_limit, 0LL}) {
        SCOPED_TRACE(limit == 0 ? "in a file" : "in memory");
        temp_dir dir;
        testutil::env_override tmpdir("TMPDIR");
        tmpdir.set(dir.path().string());
        const std::string path = dir.file("sparse.img");
        const std::vector<uint8_t> head = sf::pattern(163840, 5);
        const std::vector<uint8_t> tail = sf::pattern(5000, 6);
        {
            const fd_closer out{open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)};
            ASSERT_GE(out.fd, 0);
            ASSERT_EQ(ftruncate(out.fd, size), 0);
            ASSERT_EQ(pwrite(out.fd, head.data(), head.size(), 0),
                      static_cast<ssize_t>(head.size()));
            ASSERT_EQ(pwrite(out.fd, tail.data(), tail.size(), far),
                      static_cast<ssize_t>(tail.size()));
        }
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        if (st.st_blocks * 512 > 64 * 1024 * 1024) {
            GTEST_SKIP() << "this file system does not keep holes";
        }
        const fd_closer source{open(path.c_str(), O_RDONLY)};
        q::src_private_source copy;
        ASSERT_EQ(q::src_make_private_source(source.fd, size, st.st_blocks * 512, limit, nullptr,
                                             q::src_private_source_name, copy),
                  DSK_ERR_OK);
        struct stat cs {};
        ASSERT_EQ(fstat(copy.fd, &cs), 0);
        EXPECT_EQ(cs.st_size, size);
        EXPECT_LT(cs.st_blocks * 512, 16 * 1024 * 1024);
        std::vector<uint8_t> got(head.size());
        ASSERT_EQ(pread(copy.fd, got.data(), got.size(), 0), static_cast<ssize_t>(got.size()));
        EXPECT_EQ(got, head);
        got.resize(tail.size());
        ASSERT_EQ(pread(copy.fd, got.data(), got.size(), far), static_cast<ssize_t>(got.size()));
        EXPECT_EQ(got, tail);
        ASSERT_EQ(pread(copy.fd, got.data(), got.size(), far - 5000),
                  static_cast<ssize_t>(got.size()));
        EXPECT_EQ(got, std::vector<uint8_t>(tail.size(), 0));
    }
}

// A copy that cannot be made in its folder (TMPDIR for a large source, the private folder
// without /proc) says which folder, with the system's reason.
TEST(SourceCopy, CopyThatCannotBeMadeNamesItsFolder) {
    temp_dir dir;
    testutil::env_override tmpdir("TMPDIR");
    const std::string missing = dir.file("no such folder");
    tmpdir.set(missing);
    const std::string path = dir.file("source.img");
    testutil::write_file(path, sf::pattern(163840, 3));
    const fd_closer source{open(path.c_str(), O_RDONLY)};
    // The private folder as the program makes it, in TMPDIR: a failure names TMPDIR, which
    // outlives the run.
    const std::string in_missing = missing + "/quarneld.AbCdEf";
    for (const char* private_folder : {static_cast<const char*>(nullptr), in_missing.c_str()}) {
        SCOPED_TRACE(private_folder == nullptr ? "TMPDIR" : "private folder");
        q::src_private_source copy;
        errno = 0;
        EXPECT_EQ(q::src_make_private_source(source.fd, 163840, 163840, 0, private_folder,
                                             q::src_private_source_name, copy),
                  q::ERR_SRC_NO_COPY);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(copy.fd, -1);
        EXPECT_EQ(std::string(copy.failed_folder.data()), missing);
    }
}

// Without /proc the copy is the file "source" in the private folder, holding the source's
// bytes; it goes with the copy.
TEST(SourceCopy, InThePrivateFolderItIsANamedFileRemovedWithTheCopy) {
    temp_dir dir;
    temp_dir folder;
    const std::string path = dir.file("source.img");
    const std::vector<uint8_t> bytes = sf::pattern(163840, 9);
    testutil::write_file(path, bytes);
    const fd_closer source{open(path.c_str(), O_RDONLY)};
    {
        q::src_private_source copy;
        ASSERT_EQ(q::src_make_private_source(source.fd, 163840, 163840, q::src_private_memory_limit,
                                             folder.path().c_str(), q::src_private_source_name,
                                             copy),
                  DSK_ERR_OK);
        EXPECT_EQ(std::string(copy.name.data()), (folder.path() / "source").string());
        EXPECT_EQ(testutil::read_file(copy.name.data()), bytes);
        EXPECT_EQ(entries_in(folder.path()), 1u);
    }
    EXPECT_EQ(entries_in(folder.path()), 0u);
}

// LibDsk's LDBS driver rewrites the directory of the image it opened when it is closed. A
// source opened as the program opens it keeps its bytes and its modification time; opened
// directly, as LibDsk alone does, the same file is written (which shows that the check
// could fail).
TEST(SourceOpen, LibDskWritesTheCopyAndNeverTheSource) {
    temp_dir dir;
    const std::string path = dir.file("source.ldbs");
    ASSERT_EQ(sf::write_image(marked_disc(false), path, "ldbs"), DSK_ERR_OK);
    const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    const auto mtime = [&] {
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0);
        return st.st_mtim.tv_sec;
    };
    const std::vector<uint8_t> before = testutil::read_file(path);

    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), long_ago, 0), 0);
    for (const char* itype : {static_cast<const char*>(nullptr), "ldbs"}) {
        SCOPED_TRACE(itype == nullptr ? "detected" : itype);
        src_disc src;
        ASSERT_EQ(q::src_open_disc(src, path.c_str(), itype, nullptr, q::src_layouts[0]),
                  DSK_ERR_OK);
        EXPECT_STREQ(dsk_drvname(src.src_drv.get()), "ldbs");
        EXPECT_EQ(dsk_close_handle(src.src_drv), DSK_ERR_OK);
        EXPECT_EQ(mtime(), long_ago[1].tv_sec);
        EXPECT_EQ(testutil::read_file(path), before);
    }

    DSK_PDRIVER drv = nullptr;
    ASSERT_EQ(dsk_open(&drv, path.c_str(), "ldbs", nullptr), DSK_ERR_OK);
    ASSERT_EQ(dsk_close(&drv), DSK_ERR_OK);
    EXPECT_NE(mtime(), long_ago[1].tv_sec);
}

// An empty file is no disc of any type, named or detected: refused before LibDsk is asked.
TEST(SourceOpen, EmptyFileIsRefusedWhateverTheType) {
    temp_dir dir;
    const std::string path = dir.file("empty.img");
    testutil::write_file(path, {});
    for (const char* itype : {static_cast<const char*>(nullptr), "dsk", "raw", "ldbs", "rcpmfs"}) {
        SCOPED_TRACE(itype == nullptr ? "detected" : itype);
        src_disc src;
        dskfault::reset();
        EXPECT_EQ(q::src_open_disc(src, path.c_str(), itype, nullptr, q::src_layouts[0]),
                  q::ERR_SRC_EMPTY);
        EXPECT_EQ(dskfault::count(call::open), 0);
        EXPECT_FALSE(src.src_drv);
    }
}

// The byte count of a source opened by LibDsk's raw driver, when it is not a source disc's.
TEST(SourceOpen, OddRawSizeOnlyForRawImagesOfAnotherSize) {
    temp_dir dir;
    const sf::disc d = marked_disc(false);
    const std::string raw = dir.file("full.raw");
    ASSERT_EQ(sf::write_image(d, raw, "raw"), DSK_ERR_OK);
    const std::vector<uint8_t> bytes = testutil::read_file(raw);
    ASSERT_EQ(bytes.size(), 163840u);
    const auto cut = [&](const std::string& name, std::size_t n) {
        std::vector<uint8_t> b = bytes;
        b.resize(n, 0xE5);
        testutil::write_file(dir.file(name), b);
        return dir.file(name);
    };
    const std::string dsk = dir.file("disc.dsk");
    ASSERT_EQ(sf::write_image(d, dsk, "dsk"), DSK_ERR_OK);
    const std::string squeezed = dir.file("short.raw.sq");
    ASSERT_EQ(sf::write_image(d, squeezed, "raw", "sq"), DSK_ERR_OK);
    const long long dsk_bytes = static_cast<long long>(fs::file_size(dsk));

    struct row {
        const char* what;
        std::string path;
        const char* itype;
        long long expected;
    };
    const row rows[] = {
        {"raw of 163840 bytes", raw, nullptr, -1},
        {"raw of 163840 bytes, named", raw, "raw", -1},
        {"raw cut short", cut("cut.raw", 100000), nullptr, 100000},
        {"raw one byte longer", cut("long.raw", 163841), nullptr, 163841},
        {"raw of 720K, named", cut("big.raw", 737280), "raw", 737280},
        {"a DSK image", dsk, nullptr, -1},
        {"a DSK image named as raw", dsk, "raw", dsk_bytes},
        {"a DSK image named as rawoo", dsk, "rawoo", -1},
        {"a squeezed raw image", squeezed, nullptr, -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        src_disc src;
        ASSERT_EQ(q::src_open_disc(src, r.path.c_str(), r.itype, nullptr, q::src_layouts[0]),
                  DSK_ERR_OK);
        EXPECT_EQ(q::src_odd_raw_size(src), r.expected);
    }
}

} // namespace
