// SPDX-License-Identifier: GPL-3.0-or-later
// The sector seam on a real 180K image: runs of logical sectors written and physical ones read
// back in order, one LibDsk call per sector; a failing call stops the run there; the salvaging
// read hands back what the buffer holds; and the sizes that must not reach LibDsk are refused.

#include "common/sector_io.h"

#include "dskfault.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;
using dskfault::call;
using quarneld::phys_sector;

constexpr uint8_t filler = 0xE5;

// A formatted 180K image (one side, 40 tracks of 9 sectors of 512 bytes), open for writing.
struct image {
    testutil::temp_dir dir;
    DSK_GEOMETRY geom{};
    dsk_handle drv;

    image() {
        EXPECT_EQ(dg_stdformat(&geom, FMT_180K, nullptr, nullptr), DSK_ERR_OK);
        DSK_PDRIVER d = nullptr;
        EXPECT_EQ(dsk_creat(&d, dir.file("disc.dsk").c_str(), "dsk", nullptr), DSK_ERR_OK);
        drv.reset(d);
        for (dsk_ltrack_t t = 0; t < geom.dg_cylinders * geom.dg_heads; ++t) {
            EXPECT_EQ(dsk_alform(d, &geom, t, filler), DSK_ERR_OK);
        }
    }
    std::size_t secsize() const { return geom.dg_secsize; }
    phys_sector where(dsk_lsect_t s) const {
        phys_sector p;
        EXPECT_EQ(dg_ls2ps(&geom, s, &p.cyl, &p.head, &p.sector), DSK_ERR_OK);
        return p;
    }
};

bytes numbered(std::size_t n) {
    bytes out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>(i * 7 + i / 512);
    }
    return out;
}

class SectorIo : public testing::Test {
  protected:
    void SetUp() override { dskfault::reset(); }
    void TearDown() override { dskfault::reset(); }
};

TEST_F(SectorIo, WrittenRunReadsBackSectorBySector) {
    image img;
    ASSERT_TRUE(img.drv);
    const bytes data = numbered(5 * img.secsize());
    // Logical sectors 7-11 run over the end of the first track.
    ASSERT_EQ(quarneld::sector_write(img.drv.get(), img.geom, 7, data), DSK_ERR_OK);
    EXPECT_EQ(dskfault::written_sectors(), (std::vector<uint32_t>{7, 8, 9, 10, 11}));

    quarneld::sector_buffer buf;
    ASSERT_EQ(quarneld::sector_buffer_alloc(buf), DSK_ERR_OK);
    std::vector<phys_sector> run;
    for (dsk_lsect_t s = 6; s <= 12; ++s) {
        run.push_back(img.where(s));
    }
    bytes got(run.size() * img.secsize());
    dskfault::reset();
    ASSERT_EQ(quarneld::sector_read(img.drv.get(), img.geom, buf, run, got), DSK_ERR_OK);
    EXPECT_EQ(dskfault::count(call::pread), 7);
    bytes expected(img.secsize(), filler);
    expected.insert(expected.end(), data.begin(), data.end());
    expected.insert(expected.end(), img.secsize(), filler);
    EXPECT_TRUE(got == expected);
}

TEST_F(SectorIo, FailingWriteStopsTheRun) {
    image img;
    ASSERT_TRUE(img.drv);
    dskfault::fail_nth(call::lwrite, 2, DSK_ERR_DATAERR);
    EXPECT_EQ(quarneld::sector_write(img.drv.get(), img.geom, 0, numbered(3 * img.secsize())),
              DSK_ERR_DATAERR);
    EXPECT_EQ(dskfault::count(call::lwrite), 2);

    // The third sector was never written: it holds the format's filler.
    quarneld::sector_buffer buf;
    ASSERT_EQ(quarneld::sector_buffer_alloc(buf), DSK_ERR_OK);
    bytes got(img.secsize());
    const phys_sector third = img.where(2);
    ASSERT_EQ(quarneld::sector_read(img.drv.get(), img.geom, buf, {&third, 1}, got), DSK_ERR_OK);
    EXPECT_TRUE(got == bytes(img.secsize(), filler));
}

TEST_F(SectorIo, FailingReadStopsTheRun) {
    image img;
    ASSERT_TRUE(img.drv);
    quarneld::sector_buffer buf;
    ASSERT_EQ(quarneld::sector_buffer_alloc(buf), DSK_ERR_OK);
    const std::vector<phys_sector> run{img.where(0), img.where(1), img.where(2)};
    bytes got(run.size() * img.secsize(), 0x11);
    dskfault::fail_nth(call::pread, 2, DSK_ERR_NOADDR);
    EXPECT_EQ(quarneld::sector_read(img.drv.get(), img.geom, buf, run, got), DSK_ERR_NOADDR);
    EXPECT_EQ(dskfault::count(call::pread), 2);
    EXPECT_EQ(got[0], filler);
    EXPECT_EQ(got[2 * img.secsize()], 0x11); // the third part is untouched
}

// The salvaging read hands back what the buffer holds whatever the result: where the driver
// wrote nothing, the caller's own bytes.
TEST_F(SectorIo, SalvagingReadKeepsTheCallersBytesWhereNothingWasRead) {
    image img;
    ASSERT_TRUE(img.drv);
    quarneld::sector_buffer buf;
    ASSERT_EQ(quarneld::sector_buffer_alloc(buf), DSK_ERR_OK);
    const bytes mine = numbered(img.secsize());
    bytes got = mine;
    dskfault::fail_nth(call::pread, 1, DSK_ERR_DATAERR);
    EXPECT_EQ(quarneld::sector_read_one(img.drv.get(), img.geom, buf, img.where(4), got),
              DSK_ERR_DATAERR);
    EXPECT_TRUE(got == mine);
    EXPECT_EQ(quarneld::sector_read_one(img.drv.get(), img.geom, buf, img.where(4), got),
              DSK_ERR_OK);
    EXPECT_TRUE(got == bytes(img.secsize(), filler));
}

// Sizes that do not match the geometry, a missing buffer and a sector larger than any driver
// delivers are refused before LibDsk is called.
TEST_F(SectorIo, WrongSizesAreRefusedBeforeLibDskIsAsked) {
    image img;
    ASSERT_TRUE(img.drv);
    quarneld::sector_buffer none;
    quarneld::sector_buffer buf;
    ASSERT_EQ(quarneld::sector_buffer_alloc(buf), DSK_ERR_OK);
    const phys_sector first = img.where(0);
    bytes one(img.secsize());
    bytes short_one(img.secsize() - 1);
    DSK_GEOMETRY huge = img.geom;
    huge.dg_secsize = quarneld::max_sector_bytes * 2;
    dskfault::reset();
    EXPECT_EQ(quarneld::sector_read(img.drv.get(), img.geom, none, {&first, 1}, one),
              DSK_ERR_BADPTR);
    EXPECT_EQ(quarneld::sector_read(img.drv.get(), img.geom, buf, {&first, 1}, short_one),
              DSK_ERR_BADPTR);
    EXPECT_EQ(quarneld::sector_read(img.drv.get(), huge, buf, {&first, 1}, one), DSK_ERR_BADPTR);
    EXPECT_EQ(quarneld::sector_read_one(img.drv.get(), img.geom, buf, first, short_one),
              DSK_ERR_BADPTR);
    EXPECT_EQ(quarneld::sector_write(img.drv.get(), img.geom, 0, short_one), DSK_ERR_BADPTR);
    EXPECT_EQ(dskfault::count(call::pread), 0);
    EXPECT_EQ(dskfault::count(call::lwrite), 0);
}

} // namespace
