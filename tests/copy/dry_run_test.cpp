// SPDX-License-Identifier: GPL-3.0-or-later
// The listing of a source directory, in-process on real images: each file's user, cleaned
// name, lengths with and without -xlt and header kind; the failures the copy would meet
// (a name already taken, a block outside the disc in the first or a later extent); a chain
// of extents that ends early; labels; and the entries the copy ignores.

#include "copy/copy.h"

#include "common/errors.h"
#include "dskfault.h"
#include "source_test_util.h"
#include "srcfixture.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace srctest;
using quarneld::header_kind;
using quarneld::src_disc;
using quarneld::walk_entry;
using quarneld::walk_result;
using testutil::temp_dir;
namespace q = quarneld;

constexpr uint32_t plus3 = 128;

std::vector<uint8_t> typed(std::size_t n, uint32_t seed, uint8_t first) {
    std::vector<uint8_t> d = sf::pattern(n, seed);
    if (!d.empty()) {
        d[0] = first;
    }
    return d;
}

// What the test expects of one listed file.
struct want {
    int user;
    sf::name_bytes name; // cleaned
    uint32_t length;
    uint32_t xlt_length;
    header_kind header;
    int fails;
    bool on_output;
    bool short_chain;
};

sf::block_list blocks(std::initializer_list<uint8_t> b) {
    sf::block_list l{};
    std::copy(b.begin(), b.end(), l.begin());
    return l;
}

struct built {
    sf::disc disc;
    std::vector<want> files;
};

built rich_disc() {
    built b{sf::make_disc(sf::layout::standard), {}};
    sf::disc& d = b.disc;
    auto add = [&](uint8_t user, const char* n, const char* t, const std::vector<uint8_t>& data) {
        EXPECT_GE(sf::add_file(d, user, n, t, data), 0) << n;
    };
    EXPECT_GE(sf::set_label(d, "LISTTEST"), 0);
    add(0, "README", "TXT", typed(100, 1, 'T'));
    b.files.push_back(
        {0, sf::name11("README", "TXT"), 100, 100, header_kind::no_type, 0, true, false});
    add(0, "prog", "bas", typed(1000, 2, 0));
    b.files.push_back({0, sf::name11("PROG", "BAS"), 1000, 1000 - 7 + plus3,
                       header_kind::translated, 0, true, false});
    add(0, "PROG", "BAS", typed(50, 3, 0)); // cleans up to the name before it
    b.files.push_back(
        {0, sf::name11("PROG", "BAS"), 0, 0, header_kind::too_short, q::ERR_EXISTS, false, false});
    add(1, "PROG", "BAS", typed(60, 4, 1)); // another user: no clash
    b.files.push_back({1, sf::name11("PROG", "BAS"), 60, 60 - 5 + plus3, header_kind::translated, 0,
                       true, false});
    add(2, "CODE", "BIN", typed(4, 5, 3)); // one byte short of its header
    b.files.push_back({2, sf::name11("CODE", "BIN"), 4, 4, header_kind::too_short, 0, true, false});
    add(2, "a*b?", "x", {});
    b.files.push_back({2, sf::name11("A_B_", "X"), 0, 0, header_kind::too_short, 0, true, false});
    add(3, "BIG", "DAT", typed(40000, 6, 2)); // three extents
    b.files.push_back({3, sf::name11("BIG", "DAT"), 40000, 40000 - 5 + plus3,
                       header_kind::translated, 0, true, false});

    // Extents 0 and 2 without 1: the stream ends after extent 0.
    const auto gap = sf::name11("GAP", "DAT");
    EXPECT_EQ(sf::set_block(d, 100, typed(1024, 7, 9)), 0);
    EXPECT_EQ(sf::set_entry(d, 40, sf::make_entry(4, gap, 0, 0, 128, blocks({100}))), 0);
    EXPECT_EQ(sf::set_entry(d, 41, sf::make_entry(4, gap, 2, 0, 10, blocks({101}))), 0);
    b.files.push_back({4, gap, 16384, 16384, header_kind::no_type, 0, true, true});

    // A block outside the disc in the first extent: the copy fails before creating the file.
    const auto far = sf::name11("FAR", "DAT");
    EXPECT_EQ(sf::set_entry(d, 42, sf::make_entry(5, far, 0, 0, 8, blocks({200}))), 0);
    b.files.push_back({5, far, 0, 0, header_kind::too_short, DSK_ERR_BADPARM, false, false});
    // A name that cleans up to the same: free on the output, since the first one was never
    // created.
    EXPECT_EQ(sf::set_block(d, 102, typed(1024, 8, 'F')), 0);
    EXPECT_EQ(
        sf::set_entry(d, 43, sf::make_entry(5, sf::name11("far", "dat"), 0, 0, 8, blocks({102}))),
        0);
    b.files.push_back({5, far, 1024, 1024, header_kind::no_type, 0, true, false});

    // A block outside the disc in the second extent: created, then fails, and leaves nothing.
    const auto half = sf::name11("HALF", "DAT");
    EXPECT_EQ(sf::set_entry(d, 44, sf::make_entry(6, half, 0, 0, 128, blocks({103}))), 0);
    EXPECT_EQ(sf::set_entry(d, 45, sf::make_entry(6, half, 1, 0, 8, blocks({201}))), 0);
    b.files.push_back(
        {6, half, 16384, 16384, header_kind::too_short, DSK_ERR_BADPARM, false, false});
    // So the same name after it is free again: one record of the formatted disc's 0xE5.
    const auto half_lower = sf::name11("half", "dat");
    EXPECT_EQ(sf::set_entry(d, 46, sf::make_entry(6, half_lower, 0, 0, 1, blocks({104}))), 0);
    b.files.push_back({6, half, 128, 128, header_kind::no_type, 0, true, false});

    // Ignored entries: two of high user numbers, one later extent without its first.
    EXPECT_EQ(sf::set_entry(d, 50, sf::make_entry(16, sf::name11("HIGH", "U"), 0, 0, 1, {})), 0);
    EXPECT_EQ(sf::set_entry(d, 51, sf::make_entry(0x21, sf::name11("SFCB", ""), 0, 0, 0, {})), 0);
    EXPECT_EQ(sf::set_entry(d, 52, sf::make_entry(7, sf::name11("LOST", "DAT"), 1, 0, 3, {})), 0);
    // A skipped label: user 0xFF with a first block byte.
    EXPECT_EQ(sf::set_entry(d, 53, sf::make_entry(0xFF, sf::name11("ODD", "LBL"), 0, 0, 0, {9})),
              0);
    return b;
}

// The walk into the dry run, as --list makes it.
walk_result list_walk(const src_disc& src, bool xlt = false, int size = 0) {
    q::options opts;
    opts.xlt = xlt;
    opts.size = size;
    q::walk_sink sink = q::dry_sink_of(opts);
    walk_result walk;
    EXPECT_EQ(q::copy_all(src, sink, opts, walk), q::ERR_OK);
    return walk;
}

// The files of a walk, in directory order.
std::vector<walk_entry> files_of(const walk_result& walk) {
    std::vector<walk_entry> files;
    for (int i = 0; i < walk.count; ++i) {
        if (walk.entries[static_cast<std::size_t>(i)].kind == q::entry_kind::file) {
            files.push_back(walk.entries[static_cast<std::size_t>(i)]);
        }
    }
    return files;
}

bool fails(const walk_entry& f) {
    return f.outcome == q::entry_outcome::failed;
}

TEST(DryRunWalk, EveryFileAsTheCopyWouldTreatIt) {
    temp_dir dir;
    const built b = rich_disc();
    src_disc src;
    ASSERT_EQ(open_image(b.disc, dir.file("src.dsk"), "dsk", src), DSK_ERR_OK);
    ASSERT_EQ(q::src_read_dir(src), DSK_ERR_OK);
    const walk_result plain = list_walk(src, false);
    const walk_result xlt = list_walk(src, true);
    const std::vector<walk_entry> files = files_of(plain);
    const std::vector<walk_entry> xlt_files = files_of(xlt);

    ASSERT_EQ(files.size(), b.files.size());
    ASSERT_EQ(xlt_files.size(), b.files.size());
    int previous_entry = -1;
    for (std::size_t i = 0; i < b.files.size(); ++i) {
        const want& w = b.files[i];
        const walk_entry& f = files[i];
        const walk_entry& fx = xlt_files[i];
        SCOPED_TRACE(std::to_string(i) + " " + std::string(w.name.begin(), w.name.end()));
        EXPECT_GT(f.dir_index, previous_entry); // directory order
        previous_entry = f.dir_index;
        EXPECT_EQ(f.user, w.user);
        EXPECT_TRUE(same_bytes(f.name, w.name));
        EXPECT_EQ(f.code, w.fails);
        EXPECT_EQ(fx.code, w.fails);
        EXPECT_EQ(f.outcome == q::entry_outcome::copied, w.on_output);
        EXPECT_EQ(f.short_chain, w.short_chain);
        // Without -xlt the header is not looked at.
        EXPECT_EQ(f.header, header_kind::none);
        if (w.fails == 0) {
            EXPECT_EQ(f.length, w.length);
            EXPECT_EQ(fx.length, w.xlt_length);
            EXPECT_EQ(fx.header, w.header);
        }
    }
    // The gap file records both extents' records; its stream stops at the first.
    EXPECT_EQ(files[7].recorded, (128u + 10u) * 128u);

    std::vector<walk_entry> labels;
    for (int i = 0; i < plain.count; ++i) {
        if (plain.entries[static_cast<std::size_t>(i)].kind != q::entry_kind::file) {
            labels.push_back(plain.entries[static_cast<std::size_t>(i)]);
        }
    }
    ASSERT_EQ(labels.size(), 2u);
    EXPECT_EQ(labels[0].kind, q::entry_kind::label);
    EXPECT_TRUE(same_bytes(labels[0].raw_name, sf::name11("LISTTEST", "")));
    EXPECT_EQ(labels[0].first_block, 0);
    EXPECT_EQ(labels[0].outcome, q::entry_outcome::copied);
    EXPECT_EQ(labels[1].kind, q::entry_kind::odd_label);
    EXPECT_TRUE(same_bytes(labels[1].raw_name, sf::name11("ODD", "LBL")));
    EXPECT_EQ(labels[1].first_block, 9);
    EXPECT_EQ(labels[1].outcome, q::entry_outcome::skipped);
    EXPECT_EQ(plain.high_user_entries, 2);
    EXPECT_EQ(plain.orphan_extents, 1);
    EXPECT_TRUE(plain.dry_run);

    // The dry run answers as its format's disc would: the 180K disc carries no label, the
    // 720K disc does.
    const walk_result small = list_walk(src, false, 180);
    const walk_result large = list_walk(src, false, 720);
    for (const walk_result* w : {&small, &large}) {
        ASSERT_EQ(w->count, plain.count);
        for (int i = 0; i < w->count; ++i) {
            const walk_entry& e = w->entries[static_cast<std::size_t>(i)];
            if (e.kind == q::entry_kind::label) {
                EXPECT_EQ(e.outcome,
                          w == &small ? q::entry_outcome::skipped : q::entry_outcome::copied);
            }
        }
    }
}

// The attribute bits stay in the listed name, and do not make a name different.
TEST(DryRunWalk, AttributeBitsStayAndDoNotSeparateNames) {
    temp_dir dir;
    sf::disc d = sf::make_disc(sf::layout::cpm);
    sf::name_bytes ro = sf::name11("ro", "txt");
    ro[8] |= 0x80;
    ASSERT_GE(sf::add_file(d, 0, ro, typed(10, 1, 'r')), 0);
    ASSERT_GE(sf::add_file(d, 0, "RO", "TXT", typed(20, 2, 'r')), 0);
    src_disc src;
    ASSERT_EQ(open_image(d, dir.file("src.dsk"), "dsk", src), DSK_ERR_OK);
    ASSERT_EQ(q::src_read_dir(src), DSK_ERR_OK);
    const std::vector<walk_entry> files = files_of(list_walk(src));
    ASSERT_EQ(files.size(), 2u);
    sf::name_bytes want = sf::name11("RO", "TXT");
    want[8] |= 0x80;
    EXPECT_TRUE(same_bytes(files[0].name, want));
    EXPECT_EQ(files[0].code, 0);
    EXPECT_EQ(files[0].length, 10u);
    EXPECT_EQ(files[1].code, q::ERR_EXISTS);
}

// A sector read that fails while a later extent is read, as the copy would meet it.
TEST(DryRunWalk, InjectedReadFailureInALaterExtent) {
    temp_dir dir;
    sf::disc d = sf::make_disc(sf::layout::standard);
    ASSERT_GE(sf::add_file(d, 0, "ONE", "DAT", typed(100, 1, 'a')), 0);
    ASSERT_GE(sf::add_file(d, 0, "TWO", "DAT", typed(20000, 2, 'b')), 0);
    src_disc src;
    ASSERT_EQ(open_image(d, dir.file("src.dsk"), "dsk", src), DSK_ERR_OK);
    ASSERT_EQ(q::src_read_dir(src), DSK_ERR_OK);
    dskfault::reset();
    // ONE takes one block (4 sectors); TWO's first extent 16 blocks; then its second extent.
    dskfault::fail_nth(dskfault::call::pread, 4 + 64 + 1, DSK_ERR_DATAERR);
    const std::vector<walk_entry> files = files_of(list_walk(src));
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].code, 0);
    EXPECT_EQ(files[1].code, DSK_ERR_DATAERR);
    EXPECT_TRUE(fails(files[1])); // a file that fails leaves nothing behind
}

} // namespace
