// SPDX-License-Identifier: GPL-3.0-or-later
// The system area of every output format, byte for byte. The bundled sample disc is converted
// with the clock fixed, and the boot sector, the reserved track(s) and the CP/M directory
// (with -dos also the DOS boot record, both FATs and the root directory) are compared with the
// reviewed dump in fixtures/reference. A changed or moved byte anywhere there (a disc
// specification byte, a directory field, a datestamp, a FAT entry) fails with a diff of the
// two dumps. After a deliberate change, scripts/update-reference.sh rewrites the dumps, and
// the diff is reviewed before it is committed.

#include "reference_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

using namespace reftest;

// Set by scripts/update-reference.sh: write the dumps instead of comparing with them.
constexpr const char* update_variable = "QUARNELD_UPDATE_REFERENCE";

std::string as_text(const bytes& b) {
    return std::string(b.begin(), b.end());
}

class SystemArea : public testing::TestWithParam<out_format> {};

TEST_P(SystemArea, MatchesTheReviewedDump) {
    const out_format& f = GetParam();
    work_dir at;
    const std::string options = std::string(f.options) + (f.options[0] != '\0' ? " " : "");
    const auto r = at.convert(options + "-otype raw", sample_disc(), "out.raw");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const bytes raw = testutil::read_file(at.file("out.raw"));

    // The default output type holds the very same sectors in its own container.
    const auto d = at.convert(options, sample_disc(), "out.dsk");
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_TRUE(testutil::read_file(testutil::to_raw(at.file("out.dsk"), at.dir())) == raw)
        << "the dsk image holds other sectors than the raw one";

    const std::string dump = system_area_dump(
        raw, f,
        std::string("SOURCE_DATE_EPOCH=") + fixed_epoch + " quarneld " + options +
            "-otype raw fixtures/sample/sample.dsk out.raw: " + std::to_string(raw.size()) +
            " bytes");
    const std::string path = reference_dir() + "/" + f.name + ".txt";
    if (std::getenv(update_variable) != nullptr) {
        testutil::write_file(path, bytes(dump.begin(), dump.end()));
        GTEST_SKIP() << "rewrote " << path;
    }
    const std::string expected = as_text(testutil::read_file(path));
    ASSERT_FALSE(expected.empty())
        << "no reference dump " << path << "; scripts/update-reference.sh writes it";
    EXPECT_TRUE(expected == dump)
        << "the system area differs from " << path
        << " (after a deliberate change, scripts/update-reference.sh rewrites it):\n"
        << text_diff(expected, dump, "fixtures/reference/" + std::string(f.name) + ".txt",
                     "this build");
}

INSTANTIATE_TEST_SUITE_P(Formats, SystemArea,
                         testing::Values(fmt_default, fmt_180, fmt_720, fmt_dos720, fmt_dos180),
                         [](const testing::TestParamInfo<out_format>& p) {
                             std::string n = p.param.name;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

} // namespace
