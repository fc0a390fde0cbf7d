// SPDX-License-Identifier: GPL-3.0-or-later
// Overlaid discs read by tools nobody here wrote: fsck.fat checks the DOS filesystem, mdir
// lists it, and every file that mcopy takes out of the DOS side has exactly the bytes that
// cpmcp takes out of the CP/M side of the same raw image, which are the bytes written.

#include "dosoverlay/dosoverlay.h"

#include "common/errors.h"
#include "dostest.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

namespace {

using namespace quarneld;
using namespace dostest;
using testutil::lines_of;
using testutil::quote;

namespace fs = std::filesystem;

constexpr const char* mtools_env = "MTOOLS_SKIP_CHECK=1 LC_ALL=C ";

// fsck.fat -n with its known complaint about DOS 3.3 boot records taken out.
testutil::fat_check run_fsck(const std::string& raw, const char* root_label) {
    return testutil::fsck_fat(raw, root_label != nullptr ? root_label : "");
}

struct listed {
    std::string name;
    std::string ext;
    std::size_t size;
    std::string date; // yyyy-mm-dd
    std::string time; // h:mm
};

std::vector<listed> run_mdir(const std::string& raw) {
    const testutil::run_result r =
        testutil::run(std::string(mtools_env) + "mdir -i " + quote(raw) + " ::");
    EXPECT_EQ(r.status, 0) << r.err;
    // "NAME     EXT     12345 2024-02-29   8:07 "
    const std::regex file_line(R"(^(.{8}) (.{3}) +(\d+) (\d{4}-\d\d-\d\d) +(\d+:\d\d) *$)");
    std::vector<listed> out;
    for (const std::string& l : lines_of(r.out)) {
        std::smatch m;
        if (std::regex_match(l, m, file_line)) {
            auto trim = [](std::string s) { return s.erase(s.find_last_not_of(' ') + 1); };
            out.push_back({trim(m[1]), trim(m[2]), std::stoul(m[3]), m[4], m[5]});
        }
    }
    return out;
}

struct peer_file {
    int user;
    const char* cpm; // 11 name bytes
    const char* dos; // as mtools names it
    std::size_t length;
};

struct peer_case {
    const char* what;
    const format_facts* kind;
    const char* label; // null: none; made after the first two files
    const char* date;  // as mdir shows the files' date and time
    const char* time;
    std::vector<peer_file> files;
};

void PrintTo(const peer_case& c, std::ostream* os) {
    *os << c.what;
}

class Peers : public testing::TestWithParam<peer_case> {};

TEST_P(Peers, ReadTheSameFilesBothWays) {
    const peer_case& c = GetParam();
    const format_facts& k = *c.kind;
    testutil::temp_dir dir;
    fs::copy_file(testutil::diskdefs_path(), dir.path() / "diskdefs");
    const std::string image = dir.file("peer.dsk");
    std::unique_ptr<out_disc> disc;
    ASSERT_EQ(create(k, image, disc), ERR_OK);
    std::vector<std::vector<uint8_t>> data;
    int clusters = 0;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
        if (i == 2 && c.label != nullptr) {
            std::string padded(c.label);
            padded.resize(11, ' ');
            ASSERT_EQ(cpm_make_label(*disc, cpm_name(padded).data()), ERR_OK);
        }
        const peer_file& f = c.files[i];
        data.push_back(pattern(f.length, static_cast<uint32_t>(100 + i)));
        ASSERT_EQ(put_file(*disc, f.user, cpm_name(f.cpm), data.back()), ERR_OK) << f.dos;
        clusters += static_cast<int>((f.length + k.dos->cluster_bytes - 1) / k.dos->cluster_bytes);
    }
    dos_state state;
    ASSERT_EQ(dos_overlay(format_for_size(k.size), *disc, state), ERR_OK);
    const raw_image raw = finish(std::move(disc), k, image, dir);

    // fsck.fat: nothing wrong, and it counts our files and clusters.
    const testutil::fat_check fsck = run_fsck(raw.path, c.label);
    std::string said;
    for (const std::string& l : fsck.findings) {
        said += "\n  " + l;
    }
    EXPECT_TRUE(fsck.findings.empty()) << "fsck.fat found:" << said;
    // It counts a volume label as a file.
    EXPECT_EQ(fsck.files, static_cast<int>(c.files.size()) + (c.label != nullptr ? 1 : 0));
    // fsck.fat counts the clusters marked bad over the CP/M directory as used.
    EXPECT_EQ(fsck.clusters_used, clusters + k.dos->bad().second);
    EXPECT_EQ(fsck.clusters, k.size == 180 ? 351 : 713);

    // fsck.cpm: the CP/M side is still whole.
    const testutil::run_result cpm_fsck = testutil::run(
        "fsck.cpm -n -f " + std::string(k.diskdef) + " " + quote(raw.path), dir.path().string());
    EXPECT_EQ(cpm_fsck.status, 0) << cpm_fsck.out << cpm_fsck.err;

    // mdir: names, sizes, dates, in directory order.
    const std::vector<listed> list = run_mdir(raw.path);
    ASSERT_EQ(list.size(), c.files.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string dos = c.files[i].dos;
        const std::size_t dot = dos.find('.');
        EXPECT_EQ(list[i].name, dos.substr(0, dot));
        EXPECT_EQ(list[i].ext, dot == std::string::npos ? "" : dos.substr(dot + 1));
        EXPECT_EQ(list[i].size, c.files[i].length) << dos;
        EXPECT_EQ(list[i].date, c.date) << dos;
        EXPECT_EQ(list[i].time, c.time) << dos;
    }

    // Every file out of both sides.
    for (std::size_t i = 0; i < c.files.size(); ++i) {
        const peer_file& f = c.files[i];
        SCOPED_TRACE(f.dos);
        const std::string from_dos = dir.file(std::to_string(i) + ".dos");
        const std::string from_cpm = dir.file(std::to_string(i) + ".cpm");
        const auto m =
            testutil::run(std::string(mtools_env) + "mcopy -n -i " + quote(raw.path) + " " +
                          quote(std::string("::") + f.dos) + " " + quote(from_dos));
        EXPECT_EQ(m.status, 0) << m.err;
        std::string cpm_name_text = std::to_string(f.user) + ":" + f.dos;
        for (char& ch : cpm_name_text) {
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
        const auto p = testutil::run("cpmcp -f " + std::string(k.diskdef) + " " + quote(raw.path) +
                                         " " + quote(cpm_name_text) + " " + quote(from_cpm),
                                     dir.path().string());
        EXPECT_EQ(p.status, 0) << p.err;
        const auto dos_bytes = testutil::read_file(from_dos);
        const auto cpm_bytes = testutil::read_file(from_cpm);
        EXPECT_EQ(dos_bytes.size(), f.length);
        EXPECT_TRUE(dos_bytes == cpm_bytes) << "mcopy and cpmcp differ";
        EXPECT_TRUE(dos_bytes == data[i]) << "mcopy differs from what was written";
    }
}

// Sizes that end mid-cluster, on a cluster, on a block, on an entry, one past an entry, and
// spanning three entries; an empty file; files of other users.
INSTANTIATE_TEST_SUITE_P(
    Discs, Peers,
    testing::Values(peer_case{"k180",
                              &k180,
                              nullptr,
                              "1980-00-00", // no datestamps on this disc: date and time 0
                              "0:00",
                              {
                                  {0, "README  TXT", "README.TXT", 387},
                                  {0, "EMPTY   TXT", "EMPTY.TXT", 0},
                                  {0, "CLUSTER BIN", "CLUSTER.BIN", 512},
                                  {0, "BLOCK   BIN", "BLOCK.BIN", 1024},
                                  {0, "MULTI   BIN", "MULTI.BIN", 5000},
                                  {0, "EXTENT  DAT", "EXTENT.DAT", 16384},
                                  {0, "PASTEXT DAT", "PASTEXT.DAT", 16385},
                                  {3, "BIGDATA DAT", "BIGDATA.DAT", 40000},
                                  {1, "NOEXT      ", "NOEXT", 700},
                              }},
                    peer_case{"k720",
                              &k720,
                              nullptr,
                              "2024-02-29",
                              "8:07",
                              {
                                  {0, "README  TXT", "README.TXT", 387},
                                  {0, "EMPTY   TXT", "EMPTY.TXT", 0},
                                  {0, "CLUSTER BIN", "CLUSTER.BIN", 1024},
                                  {0, "BLOCK   BIN", "BLOCK.BIN", 2048},
                                  {0, "MULTI   BIN", "MULTI.BIN", 5000},
                                  {0, "EXTENT  DAT", "EXTENT.DAT", 16384},
                                  {0, "PASTEXT DAT", "PASTEXT.DAT", 16385},
                                  {3, "BIGDATA DAT", "BIGDATA.DAT", 40000},
                                  {1, "NOEXT      ", "NOEXT", 700},
                                  {15, "HUNDREDKBIN", "HUNDREDK.BIN", 100000},
                              }},
                    peer_case{"k720_label",
                              &k720,
                              "SAMPLEDISC",
                              "2024-02-29",
                              "8:07",
                              {
                                  {0, "FIRST   TXT", "FIRST.TXT", 100},
                                  {0, "SECOND  TXT", "SECOND.TXT", 3000},
                                  {2, "THIRD   DAT", "THIRD.DAT", 20000},
                                  {0, "EMPTY      ", "EMPTY", 0},
                              }}),
    [](const auto& p) { return std::string(p.param.what); });

} // namespace
