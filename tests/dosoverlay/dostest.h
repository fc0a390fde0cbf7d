// SPDX-License-Identifier: GPL-3.0-or-later
// Shared pieces of the DOS overlay tests: the two disc kinds and where their DOS system
// area lies, building a real output disc, and reading the DOS side of a finished image
// back from its raw bytes with an independent FAT12 decoder.
#pragma once

#include "outdisc.h"
#include "srcfixture.h"

#include "cpmdisc/cpmdisc.h"
#include "testutil.h"

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dostest {

using srcfixture::pattern; // deterministic data, different for each seed
using testutil::clock_at;
using testutil::name11;
using testutil::put_file;

// The two formats that carry a DOS view, as the tests know them (format_facts::dos holds the
// DOS filesystem's facts); testutil::spec_of gives the program's specification of each.
using testutil::format_facts;
inline constexpr const format_facts& k180 = testutil::test_format("180");
inline constexpr const format_facts& k720 = testutil::test_format("720");

inline constexpr uint32_t sector_bytes = 512;

// 2024-02-29 08:07:00 UTC: DOS time 0x40E0, DOS date 0x585D.
inline constexpr std::time_t leap_morning = 1709194020;
inline constexpr uint16_t leap_morning_time = 0x40E0;
inline constexpr uint16_t leap_morning_date = 0x585D;

// Exactly 11 name-and-type bytes.
name11 cpm_name(std::string_view s);

// Creates a real output image of that kind; the code is cpm_create_disc's.
int create(const format_facts& k, const std::string& path,
           std::unique_ptr<quarneld::out_disc>& disc, std::time_t epoch = leap_morning);

// One DOS directory entry, read from its 32 bytes.
struct dos_entry {
    name11 name{};
    uint8_t attribute = 0;
    std::array<uint8_t, 10> reserved{};
    uint16_t time = 0;
    uint16_t date = 0;
    uint16_t first_cluster = 0;
    uint32_t size = 0;
};
dos_entry parse_entry(std::span<const uint8_t> bytes);

// FAT12 entry n: the textbook 1.5-byte decoding.
int fat12_get(std::span<const uint8_t> fat, int n);
// The clusters of a chain from `first` up to the end mark; stops on a loop or a bad link.
std::vector<int> chain_of(std::span<const uint8_t> fat, int first);

// The raw bytes of a finished image, seen through the DOS layout of its kind.
struct raw_image {
    const format_facts* kind = nullptr;
    std::string path;
    std::vector<uint8_t> bytes;

    std::span<const uint8_t> sector(uint32_t n) const;
    std::span<const uint8_t> sectors(uint32_t first, uint32_t count) const;
    std::span<const uint8_t> fat(int copy) const;
    std::span<const uint8_t> root() const;
    dos_entry entry(int slot) const;
    // The root slots up to the first never-used one.
    std::vector<dos_entry> entries() const;
};

// Closes the disc (its result must be 0), converts the image to raw and reads it.
raw_image finish(std::unique_ptr<quarneld::out_disc> disc, const format_facts& k,
                 const std::string& image, const testutil::temp_dir& dir);

// Every FAT entry from 2 up: the chains given as (first cluster, cluster count) run
// contiguously and end with 0xFFF, the runs of `bad` clusters (first, count) hold 0xFF7, and
// every other entry is free.
void expect_fat(std::span<const uint8_t> fat, int entries,
                const std::vector<std::pair<int, int>>& chains,
                const std::vector<std::pair<int, int>>& bad);

} // namespace dostest
