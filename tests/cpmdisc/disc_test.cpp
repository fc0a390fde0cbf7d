// SPDX-License-Identifier: GPL-3.0-or-later
// Creating, formatting and closing real output images: the CP/M parameters that follow from
// each disc specification, the boot sector, the progress lines, the LibDsk calls made, the
// directory written at close, the failures of each step, and independent readers of the
// empty discs.
#include "cpmtest.h"

#include "common/errors.h"
#include "dskfault.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace quarneld;
using namespace cpmtest;
using dskfault::call;

// The parameters that each +3DOS disc specification gives, written out, next to the
// physical facts they must follow from.
struct param_row {
    const format_facts* kind;
    int tracks;
    // Highest block number, not the count: 174 means 175 blocks, numbered from 0 and including
    // those of the directory.
    int dsm;
    int dir_entries;
    // Blocks taken by the directory from block 0 on. 192 entries of 32 bytes are 6144 bytes, or 6
    // blocks of 1024.
    int dir_blocks;
    int exm;
    // First block open to file data. It equals dir_blocks, because the directory fills the blocks
    // below it.
    int next_block;
    // One entry in four when the kind has datestamps, 192 / 4 = 48, and none otherwise.
    int sfcb_entries;
    uint32_t dir_first;
    // Inclusive: sectors 9 to 20 are the 12 sectors of 512 bytes that hold 6144 bytes of
    // directory.
    uint32_t dir_last;
    // Sectors left at the end that are too few for a block. On the 720 kind 1440 - 18 = 1422
    // sectors make 355 blocks of 4 and leave 1438 and 1439.
    std::vector<uint32_t> spare_sectors;
    // Blocks left for files, dsm + 1 - dir_blocks: 175 - 6 = 169 for the default kind.
    int data_blocks;
};

const std::vector<param_row>& param_rows() {
    static const std::vector<param_row> rows{
        {&k_default, 40, 174, 192, 6, 0, 6, 48, 9, 20, {359}, 169},
        {&k_180, 40, 174, 64, 2, 0, 2, 0, 9, 12, {359}, 173},
        {&k_720, 160, 354, 256, 4, 0, 4, 64, 18, 33, {1438, 1439}, 351},
    };
    return rows;
}

// Progress callbacks that write each text LibDsk is handed on a line of its own, and its end
// as "(end)", on standard output.
void progress_text(const char* text) {
    std::printf("%s\n", text);
}
void progress_end() {
    std::printf("(end)\n");
}

// Installs those callbacks for one test, captures what they write and puts back what was
// there.
class progress_capture {
  public:
    // The old callbacks are fetched before the new ones replace them. The flush comes before the
    // capture starts, since text still waiting in the stdio buffer would otherwise turn up in the
    // captured output.
    progress_capture() {
        dsk_reportfunc_get(&old_report_, &old_end_);
        dsk_reportfunc_set(progress_text, progress_end);
        std::fflush(stdout);
        testing::internal::CaptureStdout();
    }
    // Runs the capture's clean-up when take was not reached, for instance after a failed ASSERT
    // left the scope. GoogleTest allows one stdout capture at a time, so one left open would break
    // the next test that starts its own. The callbacks are put back in either case.
    ~progress_capture() {
        if (capturing_) {
            std::fflush(stdout);
            testing::internal::GetCapturedStdout();
        }
        dsk_reportfunc_set(old_report_, old_end_);
    }
    // A copy would end the same capture and restore the callbacks a second time.
    progress_capture(const progress_capture&) = delete;
    progress_capture& operator=(const progress_capture&) = delete;
    // Ends the capture and gives its text, so call it at most once per object. Clearing capturing_
    // tells the destructor that nothing is left to collect.
    std::string take() {
        std::fflush(stdout);
        capturing_ = false;
        return testing::internal::GetCapturedStdout();
    }

  private:
    DSK_REPORTFUNC old_report_ = nullptr;
    DSK_REPORTEND old_end_ = nullptr;
    bool capturing_ = true;
};

// The progress texts of a creation of that many tracks, and their end.
std::string progress_for(int tracks) {
    std::string s;
    char line[64];
    // Tracks count from 0 while the total is a count, so the last line for 40 tracks reads
    // "39/40".
    for (int t = 0; t < tracks; ++t) {
        std::snprintf(line, sizeof line, "Formatting track %d/%d\n", t, tracks);
        s += line;
    }
    return s + "Writing boot sector\n(end)\n";
}

// The table is first held against the tests' own arithmetic with ASSERTs, before a disc is made. A
// wrong table therefore stops the test there, and the EXPECTs that follow judge the writer alone.
TEST(CpmDiscCreate, DerivedParametersFollowFromEachSpecification) {
    for (const param_row& row : param_rows()) {
        const format_facts& k = *row.kind;
        SCOPED_TRACE(k.name);
        // The table and the arithmetic from the physical facts agree.
        ASSERT_EQ(row.tracks, k.tracks());
        ASSERT_EQ(row.dsm, k.dsm());
        ASSERT_EQ(row.dir_entries, k.dir_entries());
        ASSERT_EQ(row.sfcb_entries, k.sfcb_entries());
        ASSERT_EQ(row.dir_first, k.dir_first_sector());
        ASSERT_EQ(row.data_blocks, k.data_blocks());

        testutil::temp_dir tmp;
        std::unique_ptr<out_disc> disc;
        ASSERT_EQ(create(k, tmp.file("d.dsk"), disc), ERR_OK);
        ASSERT_TRUE(disc);
        EXPECT_EQ(disc->layout.tracks, row.tracks);
        EXPECT_EQ(disc->layout.dsm, row.dsm);
        EXPECT_EQ(disc->layout.dir_entries, row.dir_entries);
        EXPECT_EQ(disc->layout.dir_blocks, row.dir_blocks);
        EXPECT_EQ(disc->layout.exm, row.exm);
        EXPECT_EQ(disc->next_block, row.next_block);
        EXPECT_EQ(disc->layout.block_size, k.block_size);
        EXPECT_EQ(disc->layout.reserved_tracks, k.reserved_tracks);
        // Only whether stamping is on is compared, not the stored values.
        EXPECT_EQ(disc->stamps != 0, k.stamps != 0);
        EXPECT_EQ(disc->geom.dg_secsize, static_cast<std::size_t>(k.sector_size));
        EXPECT_EQ(disc->geom.dg_sectors, static_cast<dsk_psect_t>(k.sectors_per_track));
        // The boot sector and the directory share one buffer owned by boot, and dir is a pointer
        // one sector into it.
        EXPECT_EQ(disc->dir, disc->boot.get() + k.sector_size);

        // The in-memory directory: E5 and, with datestamps, an empty SFCB at every 4k+3.
        int sfcbs = 0;
        for (int i = 0; i < disc->layout.dir_entries; ++i) {
            const uint8_t* e = disc->dir + 32 * i;
            if (e[0] == user_sfcb) {
                ++sfcbs;
                EXPECT_EQ(i % 4, 3) << "SFCB at entry " << i;
                EXPECT_TRUE(std::all_of(e + 1, e + 32, [](uint8_t b) { return b == 0; }));
            } else {
                EXPECT_TRUE(std::all_of(e, e + 32, [](uint8_t b) { return b == 0xE5; }))
                    << "entry " << i;
            }
        }
        // The loop accepts an E5 entry at any index, so a missing SFCB at entry 3 would pass
        // there. This count is what catches it.
        EXPECT_EQ(sfcbs, row.sfcb_entries);

        // Block placement: block 0 is the directory's first sector, the last block ends
        // just before the spare sectors.
        EXPECT_EQ(cpm_block_lsect(*disc, 0), row.dir_first);
        // The first block after the directory must start right behind it: for the default kind 9 +
        // 6 * 2 = 21, one past sector 20.
        EXPECT_EQ(cpm_block_lsect(*disc, static_cast<uint16_t>(row.dir_blocks)), row.dir_last + 1);
        // For the default kind block 174 starts at 9 + 174 * 2 = 357 and ends before 359, the
        // spare sector.
        EXPECT_EQ(cpm_block_lsect(*disc, static_cast<uint16_t>(row.dsm)) + k.sectors_per_block(),
                  row.spare_sectors.front());
        EXPECT_EQ(k.total_sectors() - static_cast<int>(k.first_spare_sector()),
                  static_cast<int>(row.spare_sectors.size()));
        EXPECT_EQ(cpm_close_disc(std::move(disc)), ERR_OK);
    }
}

TEST(CpmDiscCreate, BootSectorCarriesTheSpecificationThenE5) {
    // The default specification as the +3DOS boot sector stores it.
    const std::vector<uint8_t> default_head{0x00, 0x00, 0x28, 0x09, 0x02,
                                            0x01, 0x03, 0x06, 0x2A, 0x52};
    // Pins spec_default to bytes written out here. Without it the image would only be compared
    // with the constant it was made from.
    ASSERT_TRUE(std::equal(default_head.begin(), default_head.end(), spec_default.begin()));
    for (const format_facts* kp : all_kinds) {
        const format_facts& k = *kp;
        SCOPED_TRACE(k.name);
        testutil::temp_dir tmp;
        const std::string path = tmp.file("d.dsk");
        std::unique_ptr<out_disc> disc;
        ASSERT_EQ(create(k, path, disc), ERR_OK);
        ASSERT_EQ(cpm_close_disc(std::move(disc)), ERR_OK);
        const auto img = read_image(k, path);
        ASSERT_FALSE(img.empty());
        const auto boot = sector_of(k, img, 0);
        EXPECT_TRUE(
            std::equal(testutil::spec_of(k)->begin(), testutil::spec_of(k)->end(), boot.begin()));
        // The specification takes the first 10 bytes, and the rest of the sector must still be
        // filler.
        EXPECT_TRUE(
            std::all_of(boot.begin() + 10, boot.end(), [](uint8_t b) { return b == 0xE5; }));
        if (&k == &k_default) {
            EXPECT_TRUE(std::equal(default_head.begin(), default_head.end(), boot.begin()));
        }
        // Everything outside the boot sector and the directory is the formatting filler,
        // and the directory is the fresh one.
        const auto want_dir = fresh_dir(k);
        const std::size_t dir_at = k.dir_first_sector() * static_cast<std::size_t>(k.sector_size);
        EXPECT_TRUE(std::equal(want_dir.begin(), want_dir.end(), img.begin() + dir_at));
        // Starts behind the boot sector, checked above, and skips the directory, which for the
        // default kind lies at bytes 4608 to 10751. It stops at the first wrong byte so that one
        // misplaced write does not report thousands of failures.
        for (std::size_t i = k.sector_size; i < img.size(); ++i) {
            if (i >= dir_at && i < dir_at + want_dir.size()) {
                continue;
            }
            if (img[i] != 0xE5) {
                ADD_FAILURE() << "byte " << i << " is " << int{img[i]};
                break;
            }
        }
    }
}

TEST(CpmDiscCreate, ProgressShowsEveryTrackThenTheBootSector) {
    for (const format_facts* kp : all_kinds) {
        const format_facts& k = *kp;
        SCOPED_TRACE(k.name);
        testutil::temp_dir tmp;
        std::unique_ptr<out_disc> disc;
        std::string out;
        {
            progress_capture cap;
            const int err = create(k, tmp.file("d.dsk"), disc);
            // The text is taken before err is asserted, so a failure message goes to the real
            // output and not into the capture.
            out = cap.take();
            ASSERT_EQ(err, ERR_OK);
        }
        EXPECT_EQ(out, progress_for(k.tracks()));
        ASSERT_EQ(cpm_close_disc(std::move(disc)), ERR_OK);
    }
}

TEST(CpmDiscCreate, OneFormatPerTrackThenTheBootSectorWrite) {
    for (const format_facts* kp : all_kinds) {
        const format_facts& k = *kp;
        SCOPED_TRACE(k.name);
        testutil::temp_dir tmp;
        std::unique_ptr<out_disc> disc;
        dskfault::reset();
        ASSERT_EQ(create(k, tmp.file("d.dsk"), disc), ERR_OK);
        const auto& log = dskfault::log();
        // One creation, one format per track and one boot sector write: 42 calls for 40 tracks.
        ASSERT_EQ(log.size(), static_cast<std::size_t>(k.tracks()) + 2);
        EXPECT_EQ(log.front().kind, call::creat);
        // Entry 0 of the log is the creation, so the format of track t sits at 1 + t. Checking by
        // position also fixes the order of the tracks.
        for (int t = 0; t < k.tracks(); ++t) {
            EXPECT_EQ(log[1 + t].kind, call::alform);
            EXPECT_EQ(log[1 + t].a, static_cast<uint32_t>(t));
        }
        EXPECT_EQ(log.back().kind, call::lwrite);
        EXPECT_EQ(log.back().a, 0u);
        ASSERT_EQ(cpm_close_disc(std::move(disc)), ERR_OK);
    }
}

TEST(CpmDiscClose, WritesTheDirectorySectorsOnlyAndLeavesTheSpareSectors) {
    for (const param_row& row : param_rows()) {
        const format_facts& k = *row.kind;
        SCOPED_TRACE(k.name);
        testutil::temp_dir tmp;
        const std::string path = tmp.file("d.dsk");
        std::unique_ptr<out_disc> disc;
        ASSERT_EQ(create(k, path, disc), ERR_OK);
        // Clears the calls made by the creation, so that what follows counts only the work of
        // closing.
        dskfault::reset();
        ASSERT_EQ(cpm_close_disc(std::move(disc)), ERR_OK);
        std::vector<uint32_t> want;
        for (uint32_t s = row.dir_first; s <= row.dir_last; ++s) {
            want.push_back(s);
        }
        // Comparing whole vectors demands ascending order with no sector missing or written twice,
        // 18 to 33 on the 720 kind.
        EXPECT_EQ(dskfault::written_sectors(), want);
        EXPECT_EQ(dskfault::count(call::close), 1);
        EXPECT_EQ(dskfault::count(call::alform), 0);

        const auto img = read_image(k, path);
        ASSERT_FALSE(img.empty());
        ASSERT_EQ(static_cast<int>(img.size()), k.total_sectors() * k.sector_size);
        // No block reaches these sectors, but formatting works by whole tracks, so they must carry
        // the filler like the rest.
        for (uint32_t s : row.spare_sectors) {
            const auto sec = sector_of(k, img, s);
            EXPECT_TRUE(std::all_of(sec.begin(), sec.end(), [](uint8_t b) { return b == 0xE5; }))
                << "sector " << s;
        }
    }
}

TEST(CpmDiscCreate, FormatFailureAtTrackFiveReportsTheRestButFormatsNothingMore) {
    const format_facts& k = k_default;
    testutil::temp_dir tmp;
    std::unique_ptr<out_disc> disc;
    dskfault::reset();
    dskfault::fail_nth(call::alform, 6, DSK_ERR_NOTRDY); // track 5 is the sixth format
    std::string out;
    int err = 0;
    {
        progress_capture cap;
        err = create(k, tmp.file("d.dsk"), disc);
        out = cap.take();
    }
    EXPECT_EQ(err, DSK_ERR_NOTRDY);
    // The progress text runs on through all 40 tracks, the boot sector line and the end, even
    // though formatting stopped at track 5.
    EXPECT_EQ(out, progress_for(40));
    std::vector<uint32_t> formatted;
    for (const auto& r : dskfault::log()) {
        if (r.kind == call::alform) {
            formatted.push_back(r.a);
        }
    }
    // The log holds refused calls too, so track 5 is listed although its format failed. The
    // absence of 6 shows that no further format was tried.
    EXPECT_EQ(formatted, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(dskfault::count(call::lwrite), 0) << "no boot sector after a format failure";
    // The record stays with the caller, image still open.
    ASSERT_TRUE(disc);
    EXPECT_NE(disc->image.drv, nullptr);
}

TEST(CpmDiscCreate, BootSectorWriteFailureIsReturnedAfterTheEnd) {
    const format_facts& k = k_720;
    testutil::temp_dir tmp;
    std::unique_ptr<out_disc> disc;
    dskfault::reset();
    // The boot sector is the first logical write of a creation, so failing write number 1 hits it
    // after the tracks are done.
    dskfault::fail_nth(call::lwrite, 1, DSK_ERR_RDONLY);
    std::string out;
    int err = 0;
    {
        progress_capture cap;
        err = create(k, tmp.file("d.dsk"), disc);
        out = cap.take();
    }
    EXPECT_EQ(err, DSK_ERR_RDONLY);
    // The error must not cut the text short: the boot sector line and "(end)" are still expected.
    EXPECT_EQ(out, progress_for(160));
    EXPECT_EQ(dskfault::count(call::alform), 160);
}

TEST(CpmDiscCreate, CreateFailureShowsNoProgressAndGivesTheCode) {
    testutil::temp_dir tmp;
    std::unique_ptr<out_disc> disc;
    dskfault::reset();
    dskfault::fail_nth(call::creat, 1, DSK_ERR_SYSERR);
    std::string out;
    int err = 0;
    {
        progress_capture cap;
        err = create(k_default, tmp.file("d.dsk"), disc);
        out = cap.take();
    }
    EXPECT_EQ(err, DSK_ERR_SYSERR);
    EXPECT_EQ(out, "");
    EXPECT_EQ(dskfault::count(call::alform), 0);
    EXPECT_EQ(dskfault::count(call::lwrite), 0);
    ASSERT_TRUE(disc) << "the record is stored before anything can fail";
    // No image was opened here, so drv stays null. After a format failure the same field is set,
    // which is how the two states differ.
    EXPECT_EQ(disc->image.drv, nullptr);
}

TEST(CpmDiscCreate, RejectedSpecificationCreatesNothing) {
    testutil::temp_dir tmp;
    // Works on a copy, since other tests use spec_default as it stands.
    disc_spec bad = spec_default;
    bad[spec_at::sidedness] = 3; // not a sidedness dg_pcwgeom knows
    std::unique_ptr<out_disc> disc;
    dskfault::reset();
    const std::string path = tmp.file("d.dsk");
    // Only failure is required here, with no particular code.
    EXPECT_NE(
        cpm_create_disc(&disc, {.path = path.c_str(), .spec = &bad, .stamps = true, .clock = {}}),
        ERR_OK);
    // The specification must be turned down before LibDsk is asked to create anything, so no file
    // is left on disk either.
    EXPECT_EQ(dskfault::count(call::creat), 0);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(CpmDiscCreate, NullPlacesGiveBadPointer) {
    testutil::temp_dir tmp;
    const std::string path = tmp.file("d.dsk");
    dskfault::reset();
    // The place for the disc and the specification are tried in turn, each with the other one
    // valid, so either null alone must be enough for the refusal.
    EXPECT_EQ(
        cpm_create_disc(nullptr,
                        {.path = path.c_str(), .spec = &spec_default, .stamps = true, .clock = {}}),
        DSK_ERR_BADPTR);
    std::unique_ptr<out_disc> disc;
    EXPECT_EQ(cpm_create_disc(&disc, {.path = path.c_str(), .spec = nullptr, .clock = {}}),
              DSK_ERR_BADPTR);
    EXPECT_EQ(dskfault::count(call::creat), 0);
    // Closing an empty pointer gives the same code as the null arguments above.
    EXPECT_EQ(cpm_close_disc(nullptr), DSK_ERR_BADPTR);
}

TEST(CpmDiscClose, FailingDirectoryWriteStillClosesTheImage) {
    const format_facts& k = k_default;
    testutil::temp_dir tmp;
    const std::string path = tmp.file("d.dsk");
    std::unique_ptr<out_disc> disc;
    ASSERT_EQ(create(k, path, disc), ERR_OK);
    // A real file makes the first directory sector differ from a fresh one, so the comparison
    // below cannot pass on an untouched directory.
    ASSERT_EQ(put_file(*disc, 0, cpm_name("KEEP", "TXT"), pattern(10, 1)), ERR_OK);
    // A copy is needed because the record is handed over to cpm_close_disc, and dir points into
    // memory that belongs to it.
    std::vector<uint8_t> dir_in_memory(disc->dir, disc->dir + 32 * disc->layout.dir_entries);

    // Resetting after put_file makes the count start at the close, so the third write is directory
    // sector 11.
    dskfault::reset();
    dskfault::fail_nth(call::lwrite, 3, DSK_ERR_DATAERR);
    EXPECT_EQ(cpm_close_disc(std::move(disc)), DSK_ERR_DATAERR);
    // The refused write to 11 is logged as well; 12 to 20 are missing because the loop stops
    // there.
    EXPECT_EQ(dskfault::written_sectors(), (std::vector<uint32_t>{9, 10, 11}))
        << "stops at the first sector that fails";
    EXPECT_EQ(dskfault::count(call::close), 1);

    // The image was completed: the first two directory sectors hold the directory, the
    // failed one and those after it still the filler.
    const auto img = read_image(k, path);
    ASSERT_FALSE(img.empty());
    const auto s9 = sector_of(k, img, 9);
    const auto s10 = sector_of(k, img, 10);
    EXPECT_TRUE(std::equal(s9.begin(), s9.end(), dir_in_memory.begin()));
    // The second sector holds entries 16 to 31. Its SFCBs at 19, 23, 27 and 31 tell it apart from
    // plain filler.
    EXPECT_TRUE(std::equal(s10.begin(), s10.end(), dir_in_memory.begin() + 512));
    for (uint32_t s = 11; s <= 20; ++s) {
        const auto sec = sector_of(k, img, s);
        EXPECT_TRUE(std::all_of(sec.begin(), sec.end(), [](uint8_t b) { return b == 0xE5; }))
            << "sector " << s;
    }
}

TEST(CpmDiscClose, CloseFailureIsReturned) {
    testutil::temp_dir tmp;
    std::unique_ptr<out_disc> disc;
    ASSERT_EQ(create(k_180, tmp.file("d.dsk"), disc), ERR_OK);
    dskfault::reset();
    dskfault::fail_nth(call::close, 1, DSK_ERR_SYSERR);
    EXPECT_EQ(cpm_close_disc(std::move(disc)), DSK_ERR_SYSERR);
    // 64 entries of 32 bytes fill 4 sectors, so the whole directory was written before the close
    // failed.
    EXPECT_EQ(dskfault::count(call::lwrite), 4);
}

// A disc in memory, sized for the kind's specification, every byte 0x55 before the creation,
// so that a sector the formatting missed shows.
struct memory_disc {
    // The disc writes straight into this vector, so it must not be resized or moved after create.
    // It is declared before disc and is therefore destroyed after it.
    std::vector<uint8_t> image;
    std::unique_ptr<out_disc> disc;
    // The size is the caller's choice, so that tests can offer too little memory. Kind and clock
    // match the defaults of the file-based create, which keeps datestamps from making the two
    // discs differ.
    int create(const format_facts& k, std::size_t bytes) {
        image.assign(bytes, 0x55);
        return cpm_create_disc(&disc, {.image = &memory_image_ops,
                                       .memory = image,
                                       .spec = testutil::spec_of(k),
                                       .stamps = k.stamps != 0,
                                       .clock = clock_at(leap_morning)});
    }
};

// The same files and label written onto LibDsk's image and onto a disc in memory.
int fill(out_disc& disc, const format_facts& k) {
    // The label goes in first on both discs. The order of these steps decides which entries and
    // blocks are used, so both discs need the same one.
    if (int err = cpm_make_label(disc, cpm_name("MEMORY", "DSC").data()); err != ERR_OK) {
        return err;
    }
    // Lengths around the edges: empty, one byte, either side of a 512-byte sector, 7 bytes into a
    // fourth block, and 40000 bytes, which pass two 16K extents and need a third entry.
    const std::size_t lengths[] = {
        0, 1, 511, 513, static_cast<std::size_t>(k.block_size) * 3 + 7, 40000};
    for (std::size_t i = 0; i < std::size(lengths); ++i) {
        const std::string name = "F" + std::to_string(i);
        // The files go to users 0, 1 and 2 in turn and each has its own seed, so data written to
        // the wrong file's blocks would show.
        if (int err = put_file(disc, static_cast<int>(i % 3), cpm_name(name, "BIN"),
                               pattern(lengths[i], static_cast<uint32_t>(i + 1)));
            err != ERR_OK) {
            return err;
        }
    }
    return ERR_OK;
}

// The disc in memory holds, sector for sector, what LibDsk's image holds after the same
// writes, and making it asks LibDsk for nothing: no image is created, formatted, written or
// closed.
TEST(CpmDiscMemory, HoldsWhatTheLibDskImageHolds) {
    for (const format_facts* kp : all_kinds) {
        const format_facts& k = *kp;
        SCOPED_TRACE(k.name);
        testutil::temp_dir tmp;
        const std::string path = tmp.file("d.dsk");
        std::unique_ptr<out_disc> disc;
        ASSERT_EQ(create(k, path, disc), ERR_OK);
        ASSERT_EQ(fill(*disc, k), ERR_OK);
        ASSERT_EQ(cpm_close_disc(std::move(disc)), ERR_OK);
        const auto img = read_image(k, path);
        ASSERT_EQ(img.size(), static_cast<std::size_t>(k.total_sectors() * k.sector_size));

        memory_disc mem;
        // Placed after the image file has been made and read back, so that a LibDsk call found in
        // the log later can only come from the disc in memory.
        dskfault::reset();
        ASSERT_EQ(mem.create(k, cpm_image_bytes(*testutil::spec_of(k))), ERR_OK);
        ASSERT_EQ(fill(*mem.disc, k), ERR_OK);
        ASSERT_EQ(cpm_close_disc(std::move(mem.disc)), ERR_OK);
        EXPECT_TRUE(dskfault::log().empty()) << dskfault::log().size() << " LibDsk calls";
        // Equal sizes are asserted first, because the loop compares through got.begin() and needs
        // a full sector on both sides.
        ASSERT_EQ(mem.image.size(), img.size());
        for (uint32_t s = 0; s < static_cast<uint32_t>(k.total_sectors()); ++s) {
            const auto want = sector_of(k, img, s);
            const auto got = sector_of(k, mem.image, s);
            if (!std::equal(want.begin(), want.end(), got.begin())) {
                ADD_FAILURE() << "sector " << s << " differs";
                break;
            }
        }
    }
}

// The disc in memory shows the same progress as an image file; memory that cannot hold the
// whole disc is refused before any progress, as a failed creation of an image file is.
TEST(CpmDiscMemory, TooLittleMemoryIsRefusedBeforeAnyProgress) {
    for (const format_facts* kp : all_kinds) {
        const format_facts& k = *kp;
        SCOPED_TRACE(k.name);
        const std::size_t whole = cpm_image_bytes(*testutil::spec_of(k));
        ASSERT_EQ(whole, static_cast<std::size_t>(k.total_sectors() * k.sector_size));
        // No memory at all, and one byte short of the whole disc. For the default kind that is
        // 184319 of 184320 bytes.
        for (const std::size_t bytes : {std::size_t{0}, whole - 1}) {
            memory_disc mem;
            std::string out;
            int err = 0;
            {
                progress_capture cap;
                err = mem.create(k, bytes);
                out = cap.take();
            }
            EXPECT_EQ(err, DSK_ERR_BADPTR) << bytes << " bytes";
            EXPECT_EQ(out, "");
            ASSERT_TRUE(mem.disc) << "the record is stored before anything can fail";
            // The filler from memory_disc must be untouched. With 0 bytes this holds by itself, so
            // the case one byte short is the one that proves it.
            EXPECT_TRUE(std::all_of(mem.image.begin(), mem.image.end(), [](uint8_t b) {
                return b == 0x55;
            })) << "nothing is formatted";
        }
        // The other side of the limit: exactly the whole size must be accepted.
        memory_disc mem;
        std::string out;
        {
            progress_capture cap;
            // If this ASSERT fails it returns from the test before take, and the destructor of cap
            // ends the capture.
            ASSERT_EQ(mem.create(k, whole), ERR_OK);
            out = cap.take();
        }
        EXPECT_EQ(out, progress_for(k.tracks()));
        EXPECT_EQ(cpm_close_disc(std::move(mem.disc)), ERR_OK);
    }
}

// A write that runs past the end of the memory is refused at the first sector outside it;
// the sectors before it are written.
TEST(CpmDiscMemory, WritePastTheEndStopsAtTheFirstSectorOutside) {
    const format_facts& k = k_180;
    memory_disc mem;
    ASSERT_EQ(mem.create(k, cpm_image_bytes(*testutil::spec_of(k))), ERR_OK);
    const auto last = static_cast<uint32_t>(k.total_sectors() - 1);
    // Two sectors written from sector 359, the last one, so the second would land on 360, outside
    // the disc.
    const std::vector<uint8_t> two = pattern(2 * static_cast<std::size_t>(k.sector_size), 9);
    EXPECT_EQ(cpm_write_sectors(*mem.disc, last, two), DSK_ERR_NOADDR);
    // The error does not undo the sector already written, so the last sector holds the first half
    // of the data.
    const auto got = sector_of(k, mem.image, last);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), two.begin()));
    // Here the very first sector lies outside. The span is cut to one sector's length, so nothing
    // but the position can cause the refusal.
    EXPECT_EQ(cpm_write_sectors(*mem.disc, last + 1, {two.data(), got.size()}), DSK_ERR_NOADDR);
    // Refused writes leave the disc usable, and it still closes without an error.
    EXPECT_EQ(cpm_close_disc(std::move(mem.disc)), ERR_OK);
}

TEST(CpmDiscPeers, EmptyDiscsPassCpmtoolsAndLibDskUtilities) {
    for (const format_facts* kp : all_kinds) {
        const format_facts& k = *kp;
        SCOPED_TRACE(k.name);
        peer_dir peers;
        const std::string path = peers.dir.file("empty.dsk");
        std::unique_ptr<out_disc> disc;
        ASSERT_EQ(create(k, path, disc), ERR_OK);
        ASSERT_EQ(cpm_close_disc(std::move(disc)), ERR_OK);

        // With -n fsck.cpm only checks and repairs nothing, so the image compared further down is
        // still the one the writer made.
        const auto fsck = peers.cpm("fsck.cpm -n", k, path);
        EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
        // fsck.cpm counts the SFCBs among the used entries.
        const std::string used =
            std::to_string(k.sfcb_entries()) + "/" + std::to_string(k.dir_entries()) + " files";
        EXPECT_NE(fsck.out.find(used), std::string::npos) << fsck.out;
        // The directory's own blocks count as used even on an empty disc: "6/175 blocks" for the
        // default kind.
        const std::string blocks =
            std::to_string(k.dir_blocks) + "/" + std::to_string(k.dsm() + 1) + " blocks";
        EXPECT_NE(fsck.out.find(blocks), std::string::npos) << fsck.out;

        const auto ls = peers.cpm("cpmls -l", k, path);
        EXPECT_EQ(ls.status, 0) << ls.err;
        // Only blanks and line ends may be printed. Any other character would mean that cpmls
        // lists a file, such as an SFCB taken for one.
        EXPECT_EQ(ls.out.find_first_not_of(" \n"), std::string::npos) << ls.out;

        const auto id = testutil::run("dskid " + testutil::quote(path));
        EXPECT_NE(id.out.find("CPCEMU .DSK driver"), std::string::npos) << id.out;
        // The run of blanks is part of the text dskid prints, so it has to match exactly.
        EXPECT_NE(id.out.find("Heads:          " + std::to_string(k.sides)), std::string::npos)
            << id.out;
        EXPECT_NE(id.out.find("Cylinders:     " + std::to_string(k.cylinders)), std::string::npos)
            << id.out;

        // dsktrans to a raw image gives, sector for sector, what LibDsk reads from ours.
        const auto img = read_image(k, path);
        const std::string raw = testutil::to_raw(path, peers.dir);
        EXPECT_EQ(testutil::read_file(raw), img);
        // And to an extended DSK, which dskid recognises and cpmtools still reads.
        const std::string edsk = peers.dir.file("empty.edsk");
        ASSERT_EQ(testutil::run("dsktrans -otype edsk " + testutil::quote(path) + " " +
                                testutil::quote(edsk))
                      .status,
                  0);
        EXPECT_NE(testutil::run("dskid " + testutil::quote(edsk)).out.find("Extended .DSK driver"),
                  std::string::npos);
        // The empty args only fill the place before the image type, which must be named because
        // the default is "dsk".
        EXPECT_EQ(peers.cpm("fsck.cpm -n", k, edsk, "", "edsk").status, 0);
    }
}

TEST(CpmDiscCreate, OtherImageTypesHoldTheSameSectors) {
    for (const format_facts* kp : all_kinds) {
        const format_facts& k = *kp;
        SCOPED_TRACE(k.name);
        testutil::temp_dir tmp;
        // A raw image is the logical sectors one after another: check its bytes directly.
        const std::string raw = tmp.file("d.raw");
        std::unique_ptr<out_disc> disc;
        // The clock is the default one, spelled out to reach the type argument behind it.
        ASSERT_EQ(create(k, raw, disc, clock_at(leap_morning), "raw"), ERR_OK);
        ASSERT_EQ(cpm_close_disc(std::move(disc)), ERR_OK);
        // Read as a plain file without LibDsk, so the result does not depend on the library that
        // wrote it.
        const auto bytes = testutil::read_file(raw);
        ASSERT_EQ(static_cast<int>(bytes.size()), k.total_sectors() * k.sector_size);
        EXPECT_TRUE(
            std::equal(testutil::spec_of(k)->begin(), testutil::spec_of(k)->end(), bytes.begin()));
        const auto dir = fresh_dir(k);
        EXPECT_TRUE(std::equal(dir.begin(), dir.end(),
                               bytes.begin() + k.dir_first_sector() * k.sector_size));
        const auto id = testutil::run("dskid " + testutil::quote(raw));
        EXPECT_NE(id.out.find("Raw file driver"), std::string::npos) << id.out;

        const std::string edsk = tmp.file("d.edsk");
        ASSERT_EQ(create(k, edsk, disc, clock_at(leap_morning), "edsk"), ERR_OK);
        ASSERT_EQ(cpm_close_disc(std::move(disc)), ERR_OK);
        EXPECT_NE(testutil::run("dskid " + testutil::quote(edsk)).out.find("Extended .DSK driver"),
                  std::string::npos);
        // read_image puts the sectors in logical order, which is the order of the raw file, so the
        // two can be compared directly although the containers differ.
        EXPECT_EQ(read_image(k, edsk, "edsk"), bytes);
    }
}

} // namespace
