// SPDX-License-Identifier: GPL-3.0-or-later
// The two filesystems of a -dos disc stay trustworthy: a DOS write never lands on the CP/M
// directory, a file that fails is on neither side, and files that find no DOS slot are
// reported. The real binary writes raw images; cpmtools and mtools read them back.

#include "e2e_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace e2e;
namespace fs = std::filesystem;
using testutil::quote;

const std::string fixed_env = std::string("SOURCE_DATE_EPOCH=") + fixed_epoch_text;

testutil::run_result convert(const peer_dir& at, const std::string& options) {
    return at.run(fixed_env + " " + quote(testutil::quarneld_bin()) + " -otype raw " + options +
                  " src.dsk out.img");
}

// The names mdir lists, one per file line ("NAME     EXT   size date time").
std::vector<std::string> mdir_names(const peer_dir& at, const std::string& image) {
    const testutil::run_result r = at.run("mdir -b -i " + quote(image) + " ::");
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names;
    std::size_t at_line = 0;
    while (at_line < r.out.size()) {
        const std::size_t end = r.out.find('\n', at_line);
        names.push_back(r.out.substr(at_line, end - at_line));
        at_line = end == std::string::npos ? r.out.size() : end + 1;
    }
    return names;
}

std::vector<std::string> cpmls_names(const peer_dir& at, const char* format,
                                     const std::string& image) {
    const testutil::run_result r = at.run(std::string("cpmls -f ") + format + " " + quote(image));
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names;
    std::size_t at_line = 0;
    while (at_line < r.out.size()) {
        const std::size_t end = r.out.find('\n', at_line);
        const std::string line = r.out.substr(at_line, end - at_line);
        if (!line.empty() && line.back() != ':') {
            names.push_back(line);
        }
        at_line = end == std::string::npos ? r.out.size() : end + 1;
    }
    return names;
}

// cpmtools on a raw image (no -T): one file out, or nullopt when cpmcp fails.
std::optional<bytes> cpm_get_raw(const peer_dir& at, const char* format, const std::string& image,
                                 const std::string& name) {
    const std::string dest = at.file("cpmcp.out");
    std::error_code ec;
    fs::remove(dest, ec);
    const testutil::run_result r = at.run(std::string("cpmcp -f ") + format + " " + quote(image) +
                                          " " + quote(name) + " " + quote(dest));
    if (r.status != 0) {
        return std::nullopt;
    }
    return testutil::read_file(dest);
}

std::string fsck_raw(const peer_dir& at, const char* format, const std::string& image) {
    const testutil::run_result r =
        at.run(std::string("fsck.cpm -n -f ") + format + " " + quote(image));
    return r.status == 0 ? std::string() : r.out + r.err;
}

struct dos_disc_case {
    const char* option;
    const char* format;
};

void PrintTo(const dos_disc_case& c, std::ostream* os) {
    *os << c.option;
}

class DosWrite : public testing::TestWithParam<dos_disc_case> {};

// mcopy a file onto the DOS side of a finished disc: DOS must take free clusters, never the
// ones over the CP/M directory, so every CP/M file reads back whole afterwards.
TEST_P(DosWrite, McopyLeavesEveryCpmFileWhole) {
    peer_dir at;
    fs::copy_file(std::string(QUARNELD_SOURCE_DIR) + "/fixtures/sample/sample.dsk",
                  at.file("src.dsk"));
    const testutil::run_result r = convert(at, GetParam().option);
    ASSERT_EQ(r.status, 0) << r.err;
    const char* format = GetParam().format;
    const std::vector<std::string> before = cpmls_names(at, format, "out.img");
    ASSERT_EQ(before.size(), 5u);

    const bytes extra = sf::pattern(3000, 77);
    testutil::write_file(at.file("EXTRA.BIN"), extra);
    const testutil::run_result cp = at.run("mcopy -i out.img EXTRA.BIN ::EXTRA.BIN");
    ASSERT_EQ(cp.status, 0) << cp.err;
    const testutil::run_result back = at.run("mcopy -n -i out.img ::EXTRA.BIN extra.back");
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(testutil::read_file(at.file("extra.back")), extra);

    EXPECT_EQ(cpmls_names(at, format, "out.img"), before);
    EXPECT_EQ(fsck_raw(at, format, "out.img"), "");
    const std::string sample = std::string(QUARNELD_SOURCE_DIR) + "/fixtures/sample/";
    const struct {
        const char* cpm;
        const char* file;
    } files[] = {{"0:readme.txt", "README.TXT"},
                 {"0:demo.bas", "DEMO.BAS"},
                 {"0:loader.bin", "LOADER.BIN"},
                 {"3:bigdata.dat", "BIGDATA.DAT"},
                 {"3:notes.txt", "NOTES.TXT"}};
    for (const auto& f : files) {
        EXPECT_EQ(cpm_get_raw(at, format, "out.img", f.cpm), testutil::read_file(sample + f.file))
            << f.cpm;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, DosWrite,
                         testing::Values(dos_disc_case{"-dos", "quarneld-720"},
                                         dos_disc_case{"-dos -180", "quarneld-180"}),
                         [](const testing::TestParamInfo<dos_disc_case>& p) {
                             return p.index == 0 ? std::string("dos720") : std::string("dos180");
                         });

// 180K -dos disc, 64 directory entries: 63 one-entry files fill all but one; BIG takes the
// last and fails at its second extent; LAST then takes the entry BIG left; X1 finds none.
// BIG is on neither side, and every file that is listed is whole.
TEST(DosFailedFiles, DirectoryFullAtANewExtentAndAtOpenLeaveNoEntry) {
    sf::disc d = sf::make_disc(sf::layout::standard);
    std::vector<std::pair<std::string, bytes>> whole;
    for (int i = 0; i < 63; ++i) {
        char name[9];
        std::snprintf(name, sizeof name, "S%02d", i);
        bytes data = sf::pattern(200 + static_cast<std::size_t>(i), static_cast<uint32_t>(i));
        ASSERT_GE(sf::add_file(d, 0, name, "DAT", {data.data(), data.size()}), 0);
        whole.emplace_back(std::string(name) + ".DAT", std::move(data));
    }
    const bytes big = sf::pattern(40000, 300);
    ASSERT_GE(sf::add_file(d, 0, "BIG", "DAT", {big.data(), big.size()}), 0);
    const bytes last = sf::pattern(900, 301);
    ASSERT_GE(sf::add_file(d, 0, "LAST", "DAT", {last.data(), last.size()}), 0);
    whole.emplace_back("LAST.DAT", last);
    const bytes x1 = sf::pattern(100, 302);
    ASSERT_GE(sf::add_file(d, 0, "X1", "DAT", {x1.data(), x1.size()}), 0);

    peer_dir at;
    ASSERT_EQ(sf::write_image(d, at.file("src.dsk")), DSK_ERR_OK);
    const testutil::run_result r = convert(at, "-dos -180");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Failed to convert file: <0>BIG     .DAT (Directory full.)\n"
                     "Failed to convert file: <0>X1      .DAT (Directory full.)\n");

    EXPECT_EQ(fsck_raw(at, "quarneld-180", "out.img"), "");
    const std::vector<std::string> cpm = cpmls_names(at, "quarneld-180", "out.img");
    EXPECT_EQ(cpm.size(), whole.size());
    EXPECT_EQ(std::count(cpm.begin(), cpm.end(), "big.dat"), 0);
    const std::vector<std::string> dos = mdir_names(at, "out.img");
    EXPECT_EQ(dos.size(), whole.size());
    for (const std::string& line : dos) {
        EXPECT_EQ(line.find("BIG"), std::string::npos) << line;
    }
    for (const auto& [name, data] : whole) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        EXPECT_EQ(cpm_get_raw(at, "quarneld-180", "out.img", "0:" + lower), data) << name;
        const testutil::run_result m =
            at.run("mcopy -n -i out.img ::" + name + " " + quote(at.file("m.out")));
        EXPECT_EQ(m.status, 0) << m.err;
        EXPECT_EQ(testutil::read_file(at.file("m.out")), data) << name;
    }
    const testutil::run_result fsck = at.run("fsck.fat -n out.img");
    EXPECT_EQ(fsck.out.find("differ"), std::string::npos) << fsck.out;
    EXPECT_NE(fsck.out.find(std::to_string(whole.size()) + " files"), std::string::npos)
        << fsck.out;
}

// 720K -dos disc: 120 files and the label, but 112 DOS root slots. The nine that find no
// slot are on the CP/M side only, and the run says so once.
TEST(DosRootFull, FilesLeftOffTheDosSideAreReported) {
    sf::disc d = sf::make_disc(sf::layout::standard);
    ASSERT_GE(sf::set_label(d, "MANYFILES"), 0);
    for (int i = 0; i < 120; ++i) {
        char name[9];
        std::snprintf(name, sizeof name, "F%03d", i);
        const bytes data = sf::pattern(50, static_cast<uint32_t>(i));
        ASSERT_GE(sf::add_file(d, 0, name, "TXT", {data.data(), data.size()}), 0);
    }
    peer_dir at;
    ASSERT_EQ(sf::write_image(d, at.file("src.dsk")), DSK_ERR_OK);
    const testutil::run_result r = convert(at, "-dos");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Warning: out.img: the DOS directory is full; 9 entries are on the CP/M side "
                     "only.\n");
    EXPECT_EQ(cpmls_names(at, "quarneld-720", "out.img").size(), 120u);
    EXPECT_EQ(mdir_names(at, "out.img").size(), 111u); // the label takes the first slot

    // Without -dos there is nothing to warn of.
    const testutil::run_result plain = convert(at, "-720");
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.err, "");
}

} // namespace
