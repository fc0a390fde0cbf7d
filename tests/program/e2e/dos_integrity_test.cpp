// SPDX-License-Identifier: GPL-3.0-or-later
// The two filesystems of a -dos disc stay trustworthy: a DOS write never lands on the CP/M
// directory, a file that fails is on neither side, and files that find no DOS slot are
// reported. The real binary writes raw images; cpmtools and mtools read them back.

#include "program_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace program;
namespace fs = std::filesystem;
using testutil::quote;

// Every program a test runs here is stopped if it hangs.
const std::string timeout = "timeout 60 ";

testutil::run_result convert(const peer_dir& at, const std::string& options) {
    return testutil::run_quarneld("-otype raw " + options + " src.dsk out.img", "", at.path());
}

// The names mdir lists, one per file line ("NAME     EXT   size date time").
std::vector<std::string> mdir_names(const peer_dir& at, const std::string& image) {
    const testutil::run_result r = at.run(timeout + "mdir -b -i " + quote(image) + " ::");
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
    const testutil::run_result r = at.run(timeout + "cpmls -f " + format + " " + quote(image));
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
    const testutil::run_result r = at.run(timeout + "cpmcp -f " + format + " " + quote(image) +
                                          " " + quote(name) + " " + quote(dest));
    if (r.status != 0) {
        return std::nullopt;
    }
    return testutil::read_file(dest);
}

std::string fsck_raw(const peer_dir& at, const char* format, const std::string& image) {
    const testutil::run_result r =
        at.run(timeout + "fsck.cpm -n -f " + format + " " + quote(image));
    return r.status == 0 ? std::string() : r.out + r.err;
}

// A -dos disc as its readers see it, from the published FAT12 and +3DOS layouts.
struct dos_disc_case {
    const char* option;
    const char* format;
    int root_entries;         // DOS root directory slots
    int cluster_bytes;        // DOS cluster
    int dir_clusters;         // clusters over the CP/M directory, marked bad
    std::size_t block_bytes;  // CP/M block
    std::size_t block0;       // byte offset of CP/M block 0 (the directory) in the raw image
    int cpm_entries;          // CP/M directory entries
    std::size_t block_number; // bytes of one block number in an entry's allocation
};

constexpr dos_disc_case dos720{"-dos", "quarneld-720", 112, 1024, 8, 2048, 18 * 512, 256, 2};
constexpr dos_disc_case dos180{"-dos -180", "quarneld-180", 64, 512, 4, 1024, 9 * 512, 64, 1};

int clusters_of(const dos_disc_case& c, std::size_t length) {
    const auto cb = static_cast<std::size_t>(c.cluster_bytes);
    return static_cast<int>((length + cb - 1) / cb);
}

int block_clusters_of(const dos_disc_case& c, std::size_t length) {
    const std::size_t blocks = (length + c.block_bytes - 1) / c.block_bytes;
    return static_cast<int>(blocks * c.block_bytes) / c.cluster_bytes;
}

// The first 16K of a file, read straight from a raw image through the CP/M directory: the
// entry of that user and exact name bytes with extent 0, its records from its blocks in
// order. For the names cpmtools cannot take (it stops a name at a zero byte).
std::optional<bytes> raw_first_extent(const bytes& raw, const dos_disc_case& c, uint8_t user,
                                      const sf::name_bytes& name) {
    for (int i = 0; i < c.cpm_entries; ++i) {
        const std::size_t at = c.block0 + static_cast<std::size_t>(i) * sf::entry_size;
        if (at + sf::entry_size > raw.size()) {
            return std::nullopt;
        }
        const uint8_t* e = raw.data() + at;
        if (e[sf::ent_user] != user || e[sf::ent_ex] != 0 || e[sf::ent_s2] != 0 ||
            !std::equal(name.begin(), name.end(), e + sf::ent_name)) {
            continue;
        }
        bytes out;
        const std::size_t want = std::size_t{e[sf::ent_rc]} * sf::record_size;
        for (std::size_t slot = 0; out.size() < want; ++slot) {
            if (slot * c.block_number >= sf::al_slots) {
                return std::nullopt;
            }
            const uint8_t* n = e + sf::ent_al + slot * c.block_number;
            const std::size_t block = c.block_number == 1 ? n[0] : std::size_t{n[0]} | n[1] << 8;
            const std::size_t from = c.block0 + block * c.block_bytes;
            if (block == 0 || from + c.block_bytes > raw.size()) {
                return std::nullopt;
            }
            out.insert(out.end(), raw.begin() + static_cast<std::ptrdiff_t>(from),
                       raw.begin() + static_cast<std::ptrdiff_t>(from + c.block_bytes));
        }
        out.resize(want);
        return out;
    }
    return std::nullopt;
}

// Fills every free cluster of the DOS side with one new file, as a DOS user filling the disc
// would: it must go in whole and come back whole.
void fill_dos_side(const peer_dir& at, const dos_disc_case& c) {
    const testutil::fat_check before = testutil::fsck_fat(at.file("out.img"), "");
    ASSERT_GT(before.clusters, before.clusters_used);
    const bytes fill = sf::pattern(
        static_cast<std::size_t>(before.clusters - before.clusters_used) * c.cluster_bytes, 99);
    testutil::write_file(at.file("FILL.BIN"), fill);
    const testutil::run_result cp = at.run(timeout + "mcopy -i out.img FILL.BIN ::FILL.BIN");
    ASSERT_EQ(cp.status, 0) << cp.err;
    const testutil::run_result back = at.run(timeout + "mcopy -n -i out.img ::FILL.BIN fill.back");
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_TRUE(testutil::read_file(at.file("fill.back")) == fill);
    const testutil::fat_check after = testutil::fsck_fat(at.file("out.img"), "");
    EXPECT_TRUE(after.findings.empty())
        << testutil::run(timeout + "fsck.fat -n out.img", at.path()).out;
    EXPECT_EQ(after.clusters_used, after.clusters) << "the DOS side is not full";
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return s;
}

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
    const testutil::run_result cp = at.run(timeout + "mcopy -i out.img EXTRA.BIN ::EXTRA.BIN");
    ASSERT_EQ(cp.status, 0) << cp.err;
    const testutil::run_result back =
        at.run(timeout + "mcopy -n -i out.img ::EXTRA.BIN extra.back");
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

// 125 files, more than the 720K disc's DOS root holds (the 180K disc's CP/M directory has no
// more entries than its DOS root). The files left off the DOS side keep their blocks: every
// cluster on them is marked bad, in both FATs, so fsck.fat counts them as used and DOS never
// hands them out. After a DOS file is deleted and the rest of the disc is filled from the
// DOS side, every other CP/M file reads back whole.
TEST(DosRootFull, FilesLeftOffTheRootSurviveDeleteAndFill) {
    const dos_disc_case& c = dos720;
    constexpr int count = 125;
    constexpr std::size_t length = 500;
    sf::disc d = sf::make_disc(sf::layout::standard);
    std::vector<std::pair<std::string, bytes>> files;
    for (int i = 0; i < count; ++i) {
        char name[9];
        std::snprintf(name, sizeof name, "F%03d", i);
        bytes data = sf::pattern(length, static_cast<uint32_t>(1000 + i));
        ASSERT_GE(sf::add_file(d, 0, name, "TXT", {data.data(), data.size()}), 0);
        files.emplace_back("0:" + lower(name) + ".txt", std::move(data));
    }
    peer_dir at;
    ASSERT_EQ(sf::write_image(d, at.file("src.dsk")), DSK_ERR_OK);
    const testutil::run_result r = convert(at, c.option);
    ASSERT_EQ(r.status, 0) << r.err;
    const int left_off = count - c.root_entries;
    EXPECT_EQ(r.err, "Warning: out.img: the DOS directory is full; " + std::to_string(left_off) +
                         " entries are on the CP/M side only.\n");

    const testutil::fat_check fat = testutil::fsck_fat(at.file("out.img"), "");
    EXPECT_TRUE(fat.findings.empty())
        << testutil::run(timeout + "fsck.fat -n out.img", at.path()).out;
    EXPECT_EQ(fat.files, c.root_entries);
    EXPECT_EQ(fat.clusters_used, c.root_entries * clusters_of(c, length) + c.dir_clusters +
                                     left_off * block_clusters_of(c, length));

    const testutil::run_result del = at.run(timeout + "mdel -i out.img ::F000.TXT");
    ASSERT_EQ(del.status, 0) << del.err;
    fill_dos_side(at, c);
    EXPECT_EQ(fsck_raw(at, c.format, "out.img"), "");
    for (std::size_t i = 1; i < files.size(); ++i) {
        EXPECT_TRUE(cpm_get_raw(at, c.format, "out.img", files[i].first) == files[i].second)
            << files[i].first;
    }
}

// A DOS name whose first byte is zero ends the DOS directory. A CP/M file whose name begins
// with 0x00 therefore gets no DOS entry: the nine files after and around it are all listed,
// the run says why the tenth is missing, and its blocks are marked bad, so that filling the
// DOS side leaves its bytes alone.
TEST_P(DosWrite, NameBeginningWithZeroStaysOffTheDosSide) {
    const dos_disc_case& c = GetParam();
    constexpr int nul_at = 3;
    sf::name_bytes nul_name = sf::name11("NULL", "TXT");
    nul_name[0] = 0;
    const bytes nul_data = sf::pattern(3000, 50);
    sf::disc d = sf::make_disc(sf::layout::standard);
    std::vector<std::pair<std::string, bytes>> files;
    int clusters = 0;
    for (int i = 0; i < 10; ++i) {
        if (i == nul_at) {
            ASSERT_GE(sf::add_file(d, 0, nul_name, {nul_data.data(), nul_data.size()}), 0);
            continue;
        }
        char name[9];
        std::snprintf(name, sizeof name, "G%03d", i);
        bytes data = sf::pattern(700 + 300 * static_cast<std::size_t>(i), static_cast<uint32_t>(i));
        ASSERT_GE(sf::add_file(d, 0, name, "TXT", {data.data(), data.size()}), 0);
        clusters += clusters_of(c, data.size());
        files.emplace_back(name, std::move(data));
    }
    peer_dir at;
    ASSERT_EQ(sf::write_image(d, at.file("src.dsk")), DSK_ERR_OK);
    const testutil::run_result r = convert(at, c.option);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Warning: out.img: 1 entries are on the CP/M side only: their names begin "
                     "with a zero byte.\n");

    std::vector<std::string> expected;
    for (const auto& [name, data] : files) {
        expected.push_back("::/" + name + ".TXT");
    }
    EXPECT_EQ(mdir_names(at, "out.img"), expected);
    const testutil::fat_check fat = testutil::fsck_fat(at.file("out.img"), "");
    EXPECT_TRUE(fat.findings.empty())
        << testutil::run(timeout + "fsck.fat -n out.img", at.path()).out;
    EXPECT_EQ(fat.files, 9);
    EXPECT_EQ(fat.clusters_used, clusters + c.dir_clusters + block_clusters_of(c, nul_data.size()));

    fill_dos_side(at, c);
    // fsck.cpm finds the name itself bad, and nothing else.
    std::vector<std::string> cpm_errors;
    for (const std::string& l : testutil::lines_of(fsck_raw(at, c.format, "out.img"))) {
        if (l.rfind("Error", 0) == 0) {
            cpm_errors.push_back(l);
        }
    }
    ASSERT_EQ(cpm_errors.size(), 1u);
    EXPECT_NE(cpm_errors[0].find("Bad name"), std::string::npos) << cpm_errors[0];
    for (const auto& [name, data] : files) {
        EXPECT_TRUE(cpm_get_raw(at, c.format, "out.img", "0:" + lower(name) + ".txt") == data)
            << name;
    }
    const std::optional<bytes> nul =
        raw_first_extent(testutil::read_file(at.file("out.img")), c, 0, nul_name);
    ASSERT_TRUE(nul.has_value()) << "no entry with that name in the CP/M directory";
    ASSERT_GE(nul->size(), nul_data.size());
    EXPECT_TRUE(std::equal(nul_data.begin(), nul_data.end(), nul->begin()))
        << "the file's blocks were overwritten from the DOS side";
}

INSTANTIATE_TEST_SUITE_P(Sizes, DosWrite, testing::Values(dos720, dos180),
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
        EXPECT_EQ(cpm_get_raw(at, "quarneld-180", "out.img", "0:" + lower(name)), data) << name;
        const testutil::run_result m =
            at.run(timeout + "mcopy -n -i out.img ::" + name + " " + quote(at.file("m.out")));
        EXPECT_EQ(m.status, 0) << m.err;
        EXPECT_EQ(testutil::read_file(at.file("m.out")), data) << name;
    }
    const testutil::run_result fsck = at.run(timeout + "fsck.fat -n out.img");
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

// Both kinds of entries kept off the DOS side, on one disc: the run says first that the root
// is full, then which names begin with a zero byte, and neither line counts the other's.
TEST(DosRootFull, BothWarningsInRunOrder) {
    sf::disc d = sf::make_disc(sf::layout::standard);
    ASSERT_GE(sf::set_label(d, "MANYFILES"), 0);
    for (int i = 0; i < 115; ++i) {
        char name[9];
        std::snprintf(name, sizeof name, "F%03d", i);
        sf::name_bytes n = sf::name11(name, "TXT");
        if (i == 10 || i == 60) {
            n[0] = 0;
        }
        const bytes data = sf::pattern(50, static_cast<uint32_t>(i));
        ASSERT_GE(sf::add_file(d, 0, n, {data.data(), data.size()}), 0);
    }
    peer_dir at;
    ASSERT_EQ(sf::write_image(d, at.file("src.dsk")), DSK_ERR_OK);
    const testutil::run_result r = convert(at, "-dos");
    EXPECT_EQ(r.status, 0);
    // The label and files 0 to 112 but 10 and 60 fill the 112 slots; 113 and 114 find none.
    EXPECT_EQ(r.err, "Warning: out.img: the DOS directory is full; 2 entries are on the CP/M side "
                     "only.\n"
                     "Warning: out.img: 2 entries are on the CP/M side only: their names begin "
                     "with a zero byte.\n");
    const std::vector<std::string> dos = mdir_names(at, "out.img");
    ASSERT_EQ(dos.size(), 111u);
    EXPECT_EQ(dos.front(), "::/F000.TXT");
    EXPECT_EQ(dos.back(), "::/F112.TXT");
}

} // namespace
