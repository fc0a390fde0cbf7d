// SPDX-License-Identifier: GPL-3.0-or-later
// The read-back of images whose LibDsk writer reports no failed write (Teledisk, and any
// squeezed image): a whole image passes, one cut short anywhere does not, whether LibDsk
// refuses to open it or opens it and then cannot read every sector, and one that reads back
// with a sector other than the one written does not either.
#include "cpmdisc/cpmdisc.h"
#include "driver/output_target.h"
#include "integrity_support.h"
#include "testutil.h"

#include "common/errors.h"

#include <libdsk.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using testutil::temp_dir;

// LibDsk's working files for this test in its own folder: a squeezed image that fails to
// open leaves its half-unpacked copy behind.
class libdsk_tmpdir {
  public:
    explicit libdsk_tmpdir(const std::string& folder) {
        if (const char* old = std::getenv("TMPDIR"); old != nullptr) {
            saved_ = old;
        }
        setenv("TMPDIR", folder.c_str(), 1);
    }
    ~libdsk_tmpdir() {
        if (saved_) {
            setenv("TMPDIR", saved_->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }
    libdsk_tmpdir(const libdsk_tmpdir&) = delete;
    libdsk_tmpdir& operator=(const libdsk_tmpdir&) = delete;

  private:
    std::optional<std::string> saved_;
};

// An output target whose private image is `path`, with `written` as the read-back check's
// mirror of what was written to it (a raw image holds the sectors in the mirror's order).
void written_at(quarneld::output_target& t, const std::string& path,
                const std::vector<uint8_t>& written) {
    t.name = path.c_str();
    std::snprintf(t.image_path.data(), t.image_path.size(), "%s", path.c_str());
    t.mirror_bytes = written.size();
    t.mirror = std::make_unique<uint8_t[]>(written.size());
    std::copy(written.begin(), written.end(), t.mirror.get());
}

struct cut_case {
    const char* what;
    const char* type;
    const char* compress;
    double keep;       // fraction of the image's bytes kept
    std::size_t minus; // and this many bytes fewer
    int result;
};

TEST(VerifyOutput, WholeImagePassesAndACutShortOneDoesNot) {
    temp_dir dir;
    const std::vector<uint8_t> tele =
        integrity::reference_image({"-otype", "tele"}, integrity::new_epoch, dir);
    const std::vector<uint8_t> squeezed =
        integrity::reference_image({"-ocomp", "sq"}, integrity::new_epoch, dir);
    const std::vector<uint8_t> raw =
        integrity::reference_image({"-otype", "raw"}, integrity::new_epoch, dir);
    ASSERT_FALSE(tele.empty());
    ASSERT_FALSE(squeezed.empty());
    ASSERT_FALSE(raw.empty());
    const libdsk_tmpdir work(dir.path().string());

    const cut_case cases[] = {
        {"whole Teledisk image", "tele", nullptr, 1.0, 0, 0},
        {"whole squeezed image", "dsk", "sq", 1.0, 0, 0},
        {"empty Teledisk file", "tele", nullptr, 0.0, 0, DSK_ERR_CORRUPT},
        {"Teledisk image cut in half", "tele", nullptr, 0.5, 0, DSK_ERR_CORRUPT},
        // LibDsk opens this one and then misses the sectors of its last tracks.
        {"Teledisk image missing its last 5%", "tele", nullptr, 0.95, 0, DSK_ERR_CORRUPT},
        {"squeezed image missing one byte", "dsk", "sq", 1.0, 1, DSK_ERR_CORRUPT},
        {"squeezed image cut in half", "dsk", "sq", 0.5, 0, DSK_ERR_CORRUPT},
    };
    for (const cut_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t>& whole = c.compress != nullptr ? squeezed : tele;
        const auto keep =
            static_cast<std::size_t>(static_cast<double>(whole.size()) * c.keep) - c.minus;
        const std::string path = dir.file("image");
        testutil::write_file(path, std::vector<uint8_t>(whole.begin(), whole.begin() + keep));
        quarneld::output_target t;
        written_at(t, path, raw);
        EXPECT_EQ(quarneld::output_verify(t, c.type, c.compress, quarneld::spec_default), c.result);
    }
}

// A whole image of another disc reads back without a fault, and still is not the disc.
TEST(VerifyOutput, ImageThatReadsBackWithOtherSectorsDoesNotHoldTheDisc) {
    temp_dir dir;
    const std::string path = dir.file("image");
    testutil::write_file(path,
                         integrity::reference_image({"-otype", "tele"}, integrity::old_epoch, dir));
    const std::vector<uint8_t> raw =
        integrity::reference_image({"-otype", "raw"}, integrity::new_epoch, dir);
    ASSERT_FALSE(raw.empty());
    quarneld::output_target t;
    written_at(t, path, raw);
    EXPECT_EQ(quarneld::output_verify(t, "tele", nullptr, quarneld::spec_default),
              quarneld::ERR_NOT_HELD);
    // One byte of the copy changed, anywhere on the disc, is found as well.
    testutil::write_file(path,
                         integrity::reference_image({"-otype", "tele"}, integrity::new_epoch, dir));
    EXPECT_EQ(quarneld::output_verify(t, "tele", nullptr, quarneld::spec_default), 0);
    t.mirror[t.mirror_bytes - 1] ^= 0x01;
    EXPECT_EQ(quarneld::output_verify(t, "tele", nullptr, quarneld::spec_default),
              quarneld::ERR_NOT_HELD);
}

// Only the writers that need it keep a copy to compare with, and only a regular file is
// read back: other types report their failed writes themselves.
TEST(VerifyOutput, OnlyWritersThatNeedItAreReadBack) {
    temp_dir dir;
    const std::string path = dir.file("image");
    quarneld::private_store store;
    ASSERT_EQ(quarneld::private_store_open(store), 0);
    for (const char* type : {"dsk", "raw", "edsk"}) {
        SCOPED_TRACE(type);
        quarneld::output_target t;
        ASSERT_EQ(
            quarneld::output_prepare(path.c_str(), type, nullptr, quarneld::spec_default, store, t),
            0);
        EXPECT_EQ(t.mirror_bytes, 0u);
        EXPECT_EQ(quarneld::output_image_ops(t), &quarneld::libdsk_image_ops);
        // No image at all where the image would be.
        testutil::write_file(quarneld::output_write_path(t), std::vector<uint8_t>(100, 0xE5));
        EXPECT_EQ(quarneld::output_verify(t, type, nullptr, quarneld::spec_default), 0);
        quarneld::output_abandon(t);
    }
    const struct {
        const char* type;
        const char* compress;
    } checked[] = {{"tele", nullptr}, {"nanowasp", nullptr}, {"dsk", "sq"}, {"raw", "sq"}};
    for (const auto& c : checked) {
        SCOPED_TRACE(c.type);
        quarneld::output_target t;
        ASSERT_EQ(quarneld::output_prepare(path.c_str(), c.type, c.compress, quarneld::spec_720k,
                                           store, t),
                  0);
        EXPECT_EQ(t.mirror_bytes, 1440u * 512u);
        EXPECT_NE(quarneld::output_image_ops(t), &quarneld::libdsk_image_ops);
        testutil::write_file(quarneld::output_write_path(t), std::vector<uint8_t>(100, 0xE5));
        EXPECT_EQ(quarneld::output_verify(t, c.type, c.compress, quarneld::spec_720k),
                  DSK_ERR_CORRUPT);
        quarneld::output_abandon(t);
    }
}

} // namespace
