// SPDX-License-Identifier: GPL-3.0-or-later
// Whole runs with the DOS overlay, on the 180K disc (-dos -180) and on the 720K disc (-dos),
// read back as a raw image by the DOS tools: fsck.fat -n finds nothing wrong and counts our
// files and clusters, mdir lists every file with its size and date, and mcopy takes out of
// the DOS side exactly the bytes of each source file. The CP/M side of the same image is
// checked by fsck.cpm and cpmcp as well. 7-Zip takes every file out of both discs and shows
// the label; MAME's floptool takes every file out of the 720K disc as DSK and extended DSK.

#include "reference_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace reftest;

struct dos_file {
    uint8_t user;
    const char* name;
    const char* type; // empty: none
    std::size_t length;
};

// Sizes that end inside a 180K cluster, on one, on a block, on an extent, one byte past an
// extent, over three extents; an empty file and a one-byte file; several users; and a last
// file that takes every source block still free, so that chains reach the disc's far end.
const std::vector<dos_file>& source_files() {
    static const std::vector<dos_file> files = {
        {0, "README", "TXT", 387},   {0, "EMPTY", "TXT", 0},       {0, "ONE", "BIN", 1},
        {0, "CLUSTER", "BIN", 512},  {0, "BLOCK", "BIN", 1024},    {2, "MULTI", "BIN", 5000},
        {0, "EXTENT", "DAT", 16384}, {0, "PASTEXT", "DAT", 16385}, {3, "BIGDATA", "DAT", 40000},
        {15, "NOEXT", "", 700},
    };
    return files;
}

constexpr const char* label = "DOSRUN";

bytes data_of(std::size_t index, std::size_t length) {
    return sf::pattern(length, static_cast<uint32_t>(500 + index));
}

std::string dos_name(const dos_file& f) {
    return f.type[0] == '\0' ? std::string(f.name) : std::string(f.name) + "." + f.type;
}

std::string cpm_name(const dos_file& f) {
    std::string s = std::to_string(f.user) + ":" + dos_name(f);
    for (char& ch : s) {
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return s;
}

// The source disc of every run here, written into the folder: the label, the files above,
// then one file that takes every source block still free, less a partly used last record, so
// that chains reach the disc's far end. The files, in source directory order.
std::vector<dos_file> write_dos_source(const work_dir& at) {
    std::vector<dos_file> files = source_files();
    sf::disc d = sf::make_disc(sf::layout::standard);
    EXPECT_GE(sf::set_label(d, label), 0);
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_GE(sf::add_file(d, files[i].user, files[i].name, files[i].type,
                               data_of(i, files[i].length)),
                  0)
            << dos_name(files[i]);
    }
    const int free_blocks = sf::facts(sf::layout::standard).block_count - d.next_block;
    files.push_back(
        {7, "FILL", "DAT", static_cast<std::size_t>(free_blocks) * sf::block_size - 100});
    EXPECT_GE(sf::add_file(d, 7, "FILL", "DAT", data_of(files.size() - 1, files.back().length)), 0);
    EXPECT_EQ(d.next_block, sf::facts(sf::layout::standard).block_count) << "disc not full";
    write_source(at, d, "src.dsk");
    return files;
}

class DosRun : public testing::TestWithParam<out_format> {};

TEST_P(DosRun, DosToolsReadEveryFile) {
    const out_format& f = GetParam();
    work_dir at;
    const std::vector<dos_file> files = write_dos_source(at);
    ASSERT_FALSE(testing::Test::HasFailure());
    const auto r = at.convert(std::string(f.options) + " -otype raw", "src.dsk", "out.raw");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string raw = at.file("out.raw");

    // fsck.fat: nothing wrong; the label counts as a file where the disc keeps one.
    const fat_check fat = fsck_fat(raw, f.format->stamps ? label : "");
    std::string said;
    for (const std::string& l : fat.findings) {
        said += "\n  " + l;
    }
    EXPECT_TRUE(fat.findings.empty()) << "fsck.fat found:" << said;
    EXPECT_EQ(fat.files, static_cast<int>(files.size()) + (f.format->stamps ? 1 : 0));
    int clusters = 0;
    for (const dos_file& file : files) {
        clusters += static_cast<int>(
            (file.length + static_cast<std::size_t>(f.format->dos->cluster_bytes) - 1) /
            static_cast<std::size_t>(f.format->dos->cluster_bytes));
    }
    // fsck.fat counts the clusters marked bad over the CP/M directory as used.
    EXPECT_EQ(fat.clusters_used, clusters + f.format->dos->dir_clusters);
    EXPECT_EQ(fat.clusters, f.format->dos->data_clusters);

    // mdir: every file in directory order, with its size, and the date of the run where the
    // disc keeps datestamps (none on the 180K disc: DOS's zero date).
    std::string volume;
    const std::vector<dos_listing> list = mdir(raw, &volume);
    volume.erase(volume.find_last_not_of(' ') + 1);
    EXPECT_EQ(volume, f.format->stamps ? std::string(" Volume in drive : is ") + label
                                       : std::string(" Volume in drive : has no label"));
    ASSERT_EQ(list.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(dos_name(files[i]));
        EXPECT_EQ(list[i].name, files[i].name);
        EXPECT_EQ(list[i].ext, files[i].type);
        EXPECT_EQ(list[i].size, files[i].length);
        EXPECT_EQ(list[i].date, f.format->stamps ? "2023-11-14" : "1980-00-00");
        EXPECT_EQ(list[i].time, f.format->stamps ? "22:13" : "0:00");
    }

    // Both sides give back the source bytes of every file.
    EXPECT_EQ(at.fsck_cpm(raw, f.format->diskdef), "");
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(dos_name(files[i]));
        const bytes want = data_of(i, files[i].length);
        const auto from_dos = dos_get(at, raw, dos_name(files[i]));
        ASSERT_TRUE(from_dos.has_value()) << "mcopy cannot take it out";
        EXPECT_EQ(from_dos->size(), want.size());
        EXPECT_TRUE(*from_dos == want) << "mcopy gives other bytes";
        const auto from_cpm = at.cpm_get(raw, f.format->diskdef, cpm_name(files[i]));
        ASSERT_TRUE(from_cpm.has_value()) << "cpmcp cannot take it out";
        EXPECT_TRUE(*from_cpm == want) << "cpmcp gives other bytes";
    }
}

// What `7zz l -slt` says of an image: the archive's properties ("Key = Value" lines after
// the "--" line) and the Path of each item (after the first "----------" line).
struct sevenzip_listing {
    std::map<std::string, std::string> archive;
    std::vector<std::string> paths;
};

sevenzip_listing sevenzip_list(const std::string& text) {
    const std::regex property(R"(^([A-Za-z][A-Za-z ]*[A-Za-z]) = (.*?)\s*$)");
    sevenzip_listing out;
    enum class part { banner, archive, items } at = part::banner;
    for (std::string l : testutil::lines_of(text)) {
        if (!l.empty() && l.back() == '\r') {
            l.pop_back();
        }
        if (l == "--" && at == part::banner) {
            at = part::archive;
            continue;
        }
        if (l == "----------") {
            at = part::items;
            continue;
        }
        std::smatch m;
        if (at == part::banner || !std::regex_match(l, m, property)) {
            continue;
        }
        if (at == part::archive) {
            out.archive.emplace(m[1], m[2]);
        } else if (m[1] == "Path") {
            out.paths.push_back(m[2]);
        }
    }
    return out;
}

// 7-Zip (7zz) reads the raw image as a FAT12 archive: it lists every file and the volume label
// (none on the 180K disc, which keeps no label), and takes out exactly the source bytes.
TEST_P(DosRun, SevenZipExtractsEveryFileAndShowsTheLabel) {
    const out_format& f = GetParam();
    work_dir at;
    const std::vector<dos_file> files = write_dos_source(at);
    ASSERT_FALSE(testing::Test::HasFailure());
    const auto r = at.convert(std::string(f.options) + " -otype raw", "src.dsk", "out.raw");
    ASSERT_EQ(r.status, 0) << r.err;

    const auto listed = at.run("timeout 60 7zz l -slt out.raw");
    ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
    const sevenzip_listing l = sevenzip_list(listed.out);
    EXPECT_EQ(l.archive.count("Type") == 1 ? l.archive.at("Type") : "", "FAT") << listed.out;
    EXPECT_EQ(l.archive.count("File System") == 1 ? l.archive.at("File System") : "", "FAT12");
    if (f.format->stamps) {
        EXPECT_EQ(l.archive.count("Label") == 1 ? l.archive.at("Label") : "(none)", label)
            << listed.out;
    } else {
        EXPECT_EQ(l.archive.count("Label"), 0u) << listed.out;
    }
    std::vector<std::string> want;
    for (const dos_file& file : files) {
        want.push_back(dos_name(file));
    }
    EXPECT_EQ(l.paths, want);

    const auto x = at.run("timeout 60 7zz x -y -bd -oextracted out.raw");
    ASSERT_EQ(x.status, 0) << x.out << x.err;
    std::set<std::string> taken;
    for (const auto& entry : std::filesystem::directory_iterator(at.file("extracted"))) {
        taken.insert(entry.path().filename().string());
    }
    EXPECT_EQ(taken, std::set<std::string>(want.begin(), want.end()));
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(dos_name(files[i]));
        EXPECT_TRUE(testutil::read_file(at.file("extracted/" + dos_name(files[i]))) ==
                    data_of(i, files[i].length))
            << "7zz gives other bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, DosRun, testing::Values(fmt_dos180, fmt_dos720),
                         [](const testing::TestParamInfo<out_format>& p) {
                             std::string n = p.param.name;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

// MAME's floptool reads the 720K disc as DSK and as extended DSK (both through its "dsk"
// format: its "auto" guess is not used) with its PC FAT filesystem, and takes every file out
// exactly. Its version 0.251 refuses 180K FAT images of any maker, so the 180K disc is not
// tried.
class FloptoolDos : public testing::TestWithParam<const char*> {};

TEST_P(FloptoolDos, ReadsEveryFileOfThe720KDisc) {
    const char* type = GetParam();
    work_dir at;
    const std::vector<dos_file> files = write_dos_source(at);
    ASSERT_FALSE(testing::Test::HasFailure());
    const auto r =
        at.convert(std::string(fmt_dos720.options) + " -otype " + type, "src.dsk", "out.dsk");
    ASSERT_EQ(r.status, 0) << r.err;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string name = dos_name(files[i]);
        SCOPED_TRACE(name);
        std::filesystem::remove(at.file("got"));
        const auto got = at.run("timeout 60 floptool flopread dsk pc_fat out.dsk " +
                                testutil::quote(name) + " got");
        ASSERT_EQ(got.status, 0) << got.out << got.err;
        EXPECT_TRUE(testutil::read_file(at.file("got")) == data_of(i, files[i].length))
            << "floptool gives other bytes";
    }
    // And it says so when a file is not there.
    const auto missing = at.run("timeout 60 floptool flopread dsk pc_fat out.dsk NOSUCH.TXT got");
    EXPECT_NE(missing.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Types, FloptoolDos, testing::Values("dsk", "edsk"),
                         [](const testing::TestParamInfo<const char*>& p) {
                             return std::string(p.param);
                         });

} // namespace
