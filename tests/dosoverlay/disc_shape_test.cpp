// SPDX-License-Identifier: GPL-3.0-or-later
// The boot record's sectors per track and heads come from the disc the overlay is laid over:
// formats made here, of shapes the program's own table does not have, on discs in memory.

#include "dosoverlay/dosoverlay.h"

#include "common/bytes.h"
#include "common/errors.h"
#include "outdisc.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace quarneld;

// Byte offsets of the two fields in a DOS boot record's BIOS parameter block.
constexpr std::size_t bpb_sectors_per_track = 24;
constexpr std::size_t bpb_heads = 26;

struct shape_case {
    const char* what;
    disc_spec spec;
    dos_shape shape;
    int sectors_per_track;
    int heads;
};

// Each shape puts a cluster boundary on the first file block (one-sector clusters, the
// root directory and FATs ending where the CP/M directory's clusters begin).
const std::vector<shape_case> cases = {
    {"ten sectors a track, one side",
     {0, 0, 40, 10, 2, 1, 3, 2, 42, 82},
     {1, 64, 400, 0xFC, 2},
     10,
     1},
    {"nine sectors a track, two sides",
     {0, 1, 40, 9, 2, 1, 3, 2, 42, 82},
     {1, 64, 720, 0xFD, 3},
     9,
     2},
    {"eight sectors a track, two sides",
     {0, 1, 40, 8, 2, 1, 3, 2, 42, 82},
     {1, 64, 640, 0xFF, 2},
     8,
     2},
};

// A disc of that specification in memory: `image` holds every sector after the close.
int create_in_memory(std::unique_ptr<out_disc>& disc, const disc_spec& spec,
                     std::vector<uint8_t>& image) {
    image.assign(cpm_image_bytes(spec), 0);
    return cpm_create_disc(&disc, {.image = &memory_image_ops,
                                   .memory = image,
                                   .spec = &spec,
                                   .stamps = false,
                                   .clock = testutil::clock_at(testutil::fixed_epoch)});
}

TEST(DosDiscShape, BootRecordTakesSectorsPerTrackAndHeadsFromTheDisc) {
    for (const shape_case& c : cases) {
        SCOPED_TRACE(c.what);
        const output_format format{0, &c.spec, false, &c.shape, "none"};
        std::unique_ptr<out_disc> disc;
        std::vector<uint8_t> image;
        ASSERT_EQ(create_in_memory(disc, c.spec, image), ERR_OK);
        ASSERT_EQ(disc->geom.dg_sectors, static_cast<dsk_psect_t>(c.sectors_per_track));
        dos_state dos;
        ASSERT_EQ(dos_overlay(format, *disc, dos), ERR_OK);
        EXPECT_EQ(cpm_close_disc(std::move(disc)), ERR_OK);
        // The boot record as the disc holds it, in its first sector.
        EXPECT_EQ(get_le16(image.data() + bpb_sectors_per_track), c.sectors_per_track);
        EXPECT_EQ(get_le16(image.data() + bpb_heads), c.heads);
    }
}

// A format without a DOS shape is refused with a code, never laid over in silence.
TEST(DosDiscShape, FormatWithoutADosShapeIsRefused) {
    const output_format& plain = format_for_size(0);
    ASSERT_EQ(plain.dos, nullptr);
    std::unique_ptr<out_disc> disc;
    std::vector<uint8_t> image;
    ASSERT_EQ(create_in_memory(disc, *plain.spec, image), ERR_OK);
    dos_state dos;
    EXPECT_NE(dos_overlay(plain, *disc, dos), ERR_OK);
    EXPECT_EQ(dos.fat_area, nullptr);
    EXPECT_EQ(cpm_close_disc(std::move(disc)), ERR_OK);
    // The boot sector is still the +3DOS one.
    EXPECT_TRUE(std::equal(plain.spec->begin(), plain.spec->end(), image.begin()));
}

} // namespace
