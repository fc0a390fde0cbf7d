// SPDX-License-Identifier: GPL-3.0-or-later
// MAME's floptool, a floppy-image reader that shares no code with LibDsk, reads every DSK and
// extended DSK output: the sample disc converted at each size, with and without the DOS
// overlay, and turned by floptool into a flat PC sector image, holds exactly the bytes of the
// converter's own raw output of the same run.
//
// floptool is always told the input format ("dsk", which takes both DSK variants): its "auto"
// guess takes 40-track images for Acorn ones.

#include "reference_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace reftest;

struct floptool_case {
    const out_format* format;
    const char* type; // -otype
};

void PrintTo(const floptool_case& c, std::ostream* os) {
    *os << c.format->name << " " << c.type;
}

class Floptool : public testing::TestWithParam<floptool_case> {};

TEST_P(Floptool, ReadsTheSameSectorsAsTheRawOutput) {
    const floptool_case& c = GetParam();
    work_dir at;
    const std::string options = std::string(c.format->options) + " ";
    const auto raw = at.convert(options + "-otype raw", sample_disc(), "out.raw");
    ASSERT_EQ(raw.status, 0) << raw.err;
    const auto image = at.convert(options + "-otype " + c.type, sample_disc(), "out.dsk");
    ASSERT_EQ(image.status, 0) << image.err;

    const auto flop = at.run("timeout 60 floptool flopconvert dsk pc out.dsk flop.img");
    ASSERT_EQ(flop.status, 0) << flop.out << flop.err;
    const bytes want = testutil::read_file(at.file("out.raw"));
    const bytes got = testutil::read_file(at.file("flop.img"));
    ASSERT_EQ(got.size(), want.size()) << "floptool's image holds another number of sectors";
    const auto differ = std::mismatch(got.begin(), got.end(), want.begin());
    EXPECT_TRUE(differ.first == got.end())
        << "first difference in sector " << (differ.first - got.begin()) / out_sector_bytes
        << ", byte " << (differ.first - got.begin()) % out_sector_bytes;
}

std::vector<floptool_case> all_outputs() {
    std::vector<floptool_case> cases;
    for (const out_format* f : {&fmt_default, &fmt_180, &fmt_720, &fmt_dos720, &fmt_dos180}) {
        for (const char* type : {"dsk", "edsk"}) {
            cases.push_back({f, type});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Outputs, Floptool, testing::ValuesIn(all_outputs()),
                         [](const testing::TestParamInfo<floptool_case>& p) {
                             std::string n = std::string(p.param.format->name) + "_" + p.param.type;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

} // namespace
