// SPDX-License-Identifier: GPL-3.0-or-later
// cpmtools reads back what the writer puts on each disc: every file byte-identical through
// cpmcp, exact lengths in cpmls -l, datestamps in cpmls -F, and a clean fsck.cpm -n, up to
// a nearly full disc.
#include "cpmtest.h"

#include "common/errors.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace quarneld;
using namespace cpmtest;
using testutil::cpm_putc;

// Fills one disc per format through the library and lets the cpmtools programs judge the result.
// Each host_file holds what was written and when, and it is the expectation for all later checks.
// The image is closed first, then fsck.cpm, cpmls and cpmcp run on its path. Two parsers turn the
// listings into maps keyed by user and file name, so a file filed under the wrong user counts as
// missing.
struct host_file {
    int user;
    std::string name; // as cpmtools shows it on the host: lower case, with a dot
    name11 cpm;
    std::vector<uint8_t> data;
    std::time_t created;
    std::time_t updated;
};

// Uses gmtime_r, so the text does not depend on TZ. 1709197500 gives "02/29/24 09:05", the form in
// which parse_full_listing joins a date and a time.
std::string stamp_text(std::time_t t) {
    std::tm parts{};
    gmtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%m/%d/%y %H:%M", &parts);
    return text;
}

// The >> operator skips runs of blanks, so column padding yields no empty tokens. A blank line
// gives an empty vector, and callers must check the size before they index.
std::vector<std::string> tokens(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string t; in >> t;) {
        out.push_back(t);
    }
    return out;
}

// cpmls -l: "N:" before each user's files, then "-rw-rw-rw-  SIZE Mon DD YYYY  name".
std::map<std::pair<int, std::string>, std::size_t> parse_long_listing(const std::string& out) {
    std::map<std::pair<int, std::string>, std::size_t> files;
    std::istringstream in(out);
    int user = -1;
    for (std::string line; std::getline(in, line);) {
        const auto t = tokens(line);
        // A heading is one token such as "5:", and stoi stops at the colon.
        if (t.size() == 1 && t[0].back() == ':') {
            user = std::stoi(t[0]);
        } else if (t.size() >= 6 && t[0].front() == '-') {
            // "-rw-rw-rw- 1025 Feb 29 2024 f7.dat" has six tokens: the size is the second, the
            // name the last.
            files[{user, t.back()}] = std::stoul(t[1]);
        }
    }
    return files;
}

// cpmls -F: "Directory For Drive A:  User  N" before each user's files, then one line per
// file that ends in the update and the create stamp.
struct full_line {
    // Both strings stay empty for a line without stamps, which is what the test expects of a
    // format without them.
    std::string update;
    std::string create;
};
std::map<std::pair<int, std::string>, full_line> parse_full_listing(const std::string& out) {
    std::map<std::pair<int, std::string>, full_line> files;
    std::istringstream in(out);
    int user = -1;
    for (std::string line; std::getline(in, line);) {
        const auto t = tokens(line);
        // rfind with position 0 looks at the start of the line only, so it is a prefix test.
        if (line.rfind("Directory For Drive", 0) == 0 && !t.empty()) {
            user = std::stoi(t.back());
        } else if (user >= 0 && t.size() >= 5 && t[0] != "Name" && t[0].front() != '-' &&
                   t[0] != "Total") {
            // Name and extension are separate columns here. Joined by a dot and lowered, they
            // equal host_file::name, the key used for the lookup.
            std::string name = t[0] + "." + t[1];
            for (char& c : name) {
                // tolower is undefined for negative values, hence the step through unsigned char.
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            const std::size_t n = t.size();
            const bool dated = t[n - 1].find(':') != std::string::npos;
            // Counted from the end: update date and time, then create date and time. The number of
            // columns before them does not matter, and the five-token minimum keeps n - 4 in
            // range.
            files[{user, name}] =
                dated ? full_line{t[n - 4] + " " + t[n - 3], t[n - 2] + " " + t[n - 1]}
                      : full_line{};
        }
    }
    return files;
}

class CpmPeers : public testing::TestWithParam<const format_facts*> {};

TEST_P(CpmPeers, FilesComeBackExactlyUpToANearlyFullDisc) {
    const format_facts& k = *GetParam();
    peer_dir peers;
    const std::string path = peers.dir.file("out.dsk");
    std::unique_ptr<out_disc> disc;
    ASSERT_EQ(create(k, path, disc, clock_at(leap_morning)), ERR_OK);
    if (k.stamps != 0) {
        ASSERT_EQ(cpm_make_label(*disc, cpm_name("PEERS", "").data()), ERR_OK);
    }

    // The lengths sit on and beside the edges of a 128-byte record, of 1K, 2K and 16K; 40000 bytes
    // reach into a third 16K extent.
    const std::vector<std::size_t> lens{0,    1,    127,  128,   129,   1000,  1024,
                                        1025, 2048, 2049, 16383, 16384, 16385, 40000};
    const int users[] = {0, 5, 15};
    std::vector<host_file> files;
    std::size_t blocks = 0;
    // The label made above takes one directory entry, so the count starts at 1 when there is one.
    int entries = k.stamps != 0 ? 1 : 0;
    // An ASSERT returns from this lambda only, not from the test, and it needs the lambda to
    // return void.
    auto add = [&](std::size_t len, const std::string& stem) {
        host_file h;
        h.user = users[files.size() % 3];
        h.cpm = cpm_name(stem, "DAT");
        h.name = stem + ".dat";
        for (char& c : h.name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        h.data = pattern(len, static_cast<uint32_t>(files.size()) + 1);
        // Opened at one minute, last block at the next.
        h.created = leap_morning + 120 * static_cast<std::time_t>(files.size() + 1);
        // An empty file writes no block at close, so its update stamp stays that of the open.
        h.updated = len == 0 ? h.created : h.created + 60;
        disc->clock = clock_at(h.created);
        std::unique_ptr<out_file> f;
        ASSERT_EQ(cpm_open_write(*disc, &f, h.user, h.cpm.data()), ERR_OK);
        for (uint8_t b : h.data) {
            ASSERT_EQ(cpm_putc(*f, b), ERR_OK);
        }
        disc->clock = clock_at(h.updated);
        ASSERT_EQ(cpm_close_file(std::move(f)), ERR_OK);
        // Rounds up to whole blocks: with 1024-byte blocks 1025 bytes take 2, and 0 bytes take
        // none.
        blocks += (len + k.block_size - 1) / k.block_size;
        entries += static_cast<int>(expected_extents(k, len, 0).size());
        files.push_back(h);
    };
    for (std::size_t i = 0; i < lens.size(); ++i) {
        add(lens[i], "F" + std::to_string(i));
    }
    // The rest of the disc but 37 bytes, so the last block is partly used.
    ASSERT_LT(blocks, static_cast<std::size_t>(k.data_blocks()));
    // With 10 free blocks of 2048 bytes this is 20443 bytes, which still round up to 10 blocks.
    // The check before it keeps the unsigned difference above zero; otherwise it would wrap to a
    // huge length.
    add((k.data_blocks() - blocks) * k.block_size - 37, "FILL");
    // Block numbers run up to dsm, so one past it means that no block is left.
    ASSERT_EQ(disc->next_block, k.dsm() + 1);
    ASSERT_EQ(cpm_close_disc(std::move(disc)), ERR_OK);

    const auto fsck = peers.cpm("fsck.cpm -n", k, path);
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
    // Matches both "Error" and "error".
    EXPECT_EQ(fsck.out.find("rror"), std::string::npos) << fsck.out;
    // fsck.cpm counts the label and the SFCBs as used entries along with those of the files.
    const std::string used = std::to_string(entries + k.sfcb_entries()) + "/" +
                             std::to_string(k.dir_entries()) + " files";
    EXPECT_NE(fsck.out.find(used), std::string::npos) << used << "\n" << fsck.out;
    const std::string all_blocks =
        std::to_string(k.dsm() + 1) + "/" + std::to_string(k.dsm() + 1) + " blocks";
    EXPECT_NE(fsck.out.find(all_blocks), std::string::npos) << fsck.out;

    const auto ls = peers.cpm("cpmls -l", k, path);
    ASSERT_EQ(ls.status, 0) << ls.err;
    const auto sizes = parse_long_listing(ls.out);
    // The equal count catches extra files, the loop below catches missing ones.
    EXPECT_EQ(sizes.size(), files.size()) << ls.out;
    for (const host_file& h : files) {
        const auto it = sizes.find({h.user, h.name});
        ASSERT_NE(it, sizes.end()) << h.user << ":" << h.name << "\n" << ls.out;
        EXPECT_EQ(it->second, h.data.size()) << h.name;
    }

    const auto full = peers.cpm("cpmls -F", k, path);
    ASSERT_EQ(full.status, 0) << full.err;
    const auto stamps = parse_full_listing(full.out);
    EXPECT_EQ(stamps.size(), files.size()) << full.out;
    for (const host_file& h : files) {
        const auto it = stamps.find({h.user, h.name});
        ASSERT_NE(it, stamps.end()) << h.user << ":" << h.name << "\n" << full.out;
        if (k.stamps != 0) {
            EXPECT_EQ(it->second.create, stamp_text(h.created)) << h.name;
            EXPECT_EQ(it->second.update, stamp_text(h.updated)) << h.name;
        } else {
            EXPECT_EQ(it->second.create, "") << h.name;
            EXPECT_EQ(it->second.update, "") << h.name;
        }
    }

    // One directory per user, made before cpmcp runs: a file stored under another user is then
    // absent from the path checked below.
    for (int u : users) {
        const std::string out_dir = peers.dir.file("u" + std::to_string(u));
        std::filesystem::create_directory(out_dir);
        const auto cp = peers.cpm("cpmcp", k, path,
                                  testutil::quote(std::to_string(u) + ":*.*") + " " +
                                      testutil::quote(out_dir + "/"));
        EXPECT_EQ(cp.status, 0) << cp.err;
    }
    for (const host_file& h : files) {
        const std::string got = peers.dir.file("u" + std::to_string(h.user) + "/" + h.name);
        ASSERT_TRUE(std::filesystem::exists(got)) << got;
        EXPECT_EQ(testutil::read_file(got), h.data) << h.name << " of " << h.data.size();
    }
}

// gtest allows only letters, digits and underscores in these names, and they must be unique within
// the suite.
INSTANTIATE_TEST_SUITE_P(AllDiscs, CpmPeers, testing::ValuesIn(all_kinds),
                         [](const testing::TestParamInfo<const format_facts*>& p) {
                             // The test names: default, k180, k720.
                             return p.param->size == 0 ? std::string("default")
                                                       : "k" + std::string(p.param->name);
                         });

} // namespace
