// SPDX-License-Identifier: GPL-3.0-or-later
// The read-back of images whose LibDsk writer reports no failed write (Teledisk, and any
// squeezed image): a whole image passes, one cut short anywhere does not, whether LibDsk
// refuses to open it or opens it and then cannot read every sector.
#include "cpmdisc/cpmdisc.h"
#include "driver/output_target.h"
#include "integrity_support.h"
#include "testutil.h"

#include <libdsk.h>

#include <gtest/gtest.h>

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

// An output target whose temporary file is `path`, as output_prepare would leave it.
quarneld::output_target temporary_at(const std::string& path) {
    quarneld::output_target t;
    t.name = "out.img";
    t.temporary = true;
    std::snprintf(t.temp_path.data(), t.temp_path.size(), "%s", path.c_str());
    return t;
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
    ASSERT_FALSE(tele.empty());
    ASSERT_FALSE(squeezed.empty());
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
        EXPECT_EQ(
            quarneld::output_verify(temporary_at(path), c.type, c.compress, quarneld::spec_default),
            c.result);
    }
}

// Other types report their failed writes themselves, and a file written directly (a device,
// a FIFO) is never read back.
TEST(VerifyOutput, OnlyUnreportingWritersOfTemporaryFilesAreReadBack) {
    temp_dir dir;
    const std::string path = dir.file("image");
    testutil::write_file(path, std::vector<uint8_t>(100, 0xE5)); // no image at all
    EXPECT_EQ(quarneld::output_verify(temporary_at(path), "dsk", nullptr, quarneld::spec_default),
              0);
    EXPECT_EQ(quarneld::output_verify(temporary_at(path), "raw", nullptr, quarneld::spec_default),
              0);
    quarneld::output_target direct = temporary_at(path);
    direct.temporary = false;
    EXPECT_EQ(quarneld::output_verify(direct, "tele", nullptr, quarneld::spec_default), 0);
    EXPECT_EQ(quarneld::output_verify(temporary_at(path), "tele", nullptr, quarneld::spec_default),
              DSK_ERR_CORRUPT);
}

} // namespace
