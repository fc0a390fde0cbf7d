// SPDX-License-Identifier: GPL-3.0-or-later
// Source directories whose entries lie where a careless reader would miss them or mix them
// up: a file in the last of the 128 slots, a file's extents scattered over the directory with
// one of them in the last slot, a directory with every slot in use, and multi-extent files
// whose user-and-name keys differ in one byte only (the last type byte, or the user number),
// their extents in turn. Every file must come across whole and byte for byte, as cpmcp reads
// it from the output disc.

#include "reference_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace reftest;

// A source file and the directory slot of each of its entries, extent 0 first; no slots:
// where the fixture builder puts them (the first free ones, in order).
struct placed_file {
    uint8_t user;
    std::string name;
    std::string type;
    std::size_t length;
    std::vector<int> slots;
};

struct directory_case {
    const char* what;
    std::vector<placed_file> files;
};

void PrintTo(const directory_case& c, std::ostream* os) {
    *os << c.what;
}

bytes data_of(std::size_t index, std::size_t length) {
    return sf::pattern(length, static_cast<uint32_t>(1000 + index));
}

std::size_t entries_of(std::size_t length) {
    return std::max<std::size_t>(1, (length + sf::extent_size - 1) / sf::extent_size);
}

// The directory slot that holds extent `ex` of the file, or -1.
int find_entry(const sf::disc& d, const placed_file& f, int ex) {
    const sf::name_bytes name = sf::name11(f.name, f.type);
    for (int i = 0; i < sf::dir_entries; ++i) {
        const sf::entry_bytes e = sf::get_entry(d, i);
        if (e[sf::ent_user] == f.user && e[sf::ent_ex] == ex &&
            std::equal(name.begin(), name.end(), e.begin() + sf::ent_name)) {
            return i;
        }
    }
    return -1;
}

// Adds every file, then moves the entries of the files that ask for it to their slots. The
// data blocks stay where the builder put them, so only the directory order changes.
sf::disc build(const directory_case& c) {
    sf::disc d = sf::make_disc(sf::layout::standard);
    for (std::size_t i = 0; i < c.files.size(); ++i) {
        const placed_file& f = c.files[i];
        const bytes data = data_of(i, f.length);
        const int at = sf::add_file(d, f.user, f.name, f.type, data);
        EXPECT_GE(at, 0) << f.name << "." << f.type << ": " << sf::describe(at);
    }
    sf::entry_bytes free_entry;
    free_entry.fill(sf::filler);
    std::vector<std::pair<int, sf::entry_bytes>> moves;
    for (const placed_file& f : c.files) {
        if (f.slots.empty()) {
            continue;
        }
        EXPECT_EQ(f.slots.size(), entries_of(f.length)) << f.name;
        for (std::size_t ex = 0; ex < f.slots.size(); ++ex) {
            const int from = find_entry(d, f, static_cast<int>(ex));
            EXPECT_GE(from, 0) << f.name << " extent " << ex;
            if (from < 0) {
                continue;
            }
            moves.emplace_back(f.slots[ex], sf::get_entry(d, from));
            sf::set_entry(d, from, free_entry);
        }
    }
    for (const auto& [slot, entry] : moves) {
        EXPECT_EQ(sf::get_entry(d, slot)[sf::ent_user], sf::user_free) << "slot " << slot;
        EXPECT_EQ(sf::set_entry(d, slot, entry), 0);
    }
    return d;
}

std::string lower(std::string s) {
    for (char& ch : s) {
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return s;
}

class SourceDirectory : public testing::TestWithParam<directory_case> {};

TEST_P(SourceDirectory, EveryFileComesAcrossWhole) {
    const directory_case& c = GetParam();
    const sf::disc d = build(c);
    ASSERT_FALSE(HasFailure());
    work_dir at;
    const std::string src = write_source(at, d, "src.dsk");
    const auto r = at.convert("-otype raw", src, "out.raw");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(at.fsck_cpm("out.raw", fmt_default.format->diskdef), "");
    for (std::size_t i = 0; i < c.files.size(); ++i) {
        const placed_file& f = c.files[i];
        const std::string name = std::to_string(f.user) + ":" + lower(f.name) + "." + lower(f.type);
        SCOPED_TRACE(name);
        const auto got = at.cpm_get("out.raw", fmt_default.format->diskdef, name);
        ASSERT_TRUE(got.has_value()) << "not on the output disc";
        EXPECT_EQ(got->size(), f.length);
        EXPECT_TRUE(*got == data_of(i, f.length)) << "other bytes than the source file's";
    }
}

// 128 one-block files: every slot of the source directory in use, the last file in slot 127.
std::vector<placed_file> full_directory() {
    std::vector<placed_file> files;
    for (int i = 0; i < sf::dir_entries; ++i) {
        char name[9];
        std::snprintf(name, sizeof name, "F%03d", i);
        files.push_back(
            {static_cast<uint8_t>(i % 16), name, "DAT", static_cast<std::size_t>(100 + 7 * i), {}});
    }
    return files;
}

constexpr std::size_t three_extents = 2 * sf::extent_size + 7232; // 40000 bytes
constexpr std::size_t two_extents = sf::extent_size + 3616;       // 20000 bytes

INSTANTIATE_TEST_SUITE_P(
    Cases, SourceDirectory,
    testing::Values(
        directory_case{"only_entry_in_last_slot",
                       {{0, "FIRST", "TXT", 300, {}}, {0, "LAST", "TXT", 3000, {127}}}},
        directory_case{
            "last_extent_in_last_slot",
            {{0, "FIRST", "TXT", 300, {}}, {2, "SPREAD", "DAT", three_extents, {1, 64, 127}}}},
        directory_case{"first_extent_in_last_slot",
                       {{0, "FIRST", "TXT", 300, {}}, {5, "BACK", "DAT", two_extents, {127, 9}}}},
        directory_case{"every_slot_in_use", full_directory()},
        directory_case{"names_differ_in_last_type_byte_one_after_the_other",
                       {{0, "FOO", "DA1", three_extents, {}}, {0, "FOO", "DA2", 35000, {}}}},
        directory_case{
            "names_differ_in_last_type_byte_extents_in_turn",
            {{0, "FOO", "DA1", three_extents, {0, 2, 4}}, {0, "FOO", "DA2", 35000, {1, 3, 5}}}},
        directory_case{
            "users_differ_extents_in_turn",
            {{1, "FOO", "DAT", 35000, {1, 3, 5}}, {0, "FOO", "DAT", three_extents, {0, 2, 4}}}}),
    [](const testing::TestParamInfo<directory_case>& p) { return std::string(p.param.what); });

} // namespace
