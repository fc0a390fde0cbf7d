// SPDX-License-Identifier: GPL-3.0-or-later
#include "dostest.h"

#include "common/errors.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace dostest {

using namespace quarneld;

// A wrong length is reported but does not stop the test: a longer string is cut at 11 bytes, and a
// shorter one leaves zero bytes at the end, not spaces.
name11 cpm_name(std::string_view s) {
    name11 n{};
    EXPECT_EQ(s.size(), n.size()) << "a CP/M name has 11 bytes: [" << s << "]";
    for (std::size_t i = 0; i < n.size() && i < s.size(); ++i) {
        n[i] = static_cast<uint8_t>(s[i]);
    }
    return n;
}

int create(const format_facts& k, const std::string& path, std::unique_ptr<out_disc>& disc,
           std::time_t epoch) {
    return cpm_create_disc(&disc, {.path = path.c_str(),
                                   .spec = testutil::spec_of(k),
                                   .stamps = k.stamps != 0,
                                   .clock = clock_at(epoch)});
}

// The span must hold at least 32 bytes, since nothing here checks its length. Words are stored low
// byte first.
dos_entry parse_entry(std::span<const uint8_t> b) {
    dos_entry e;
    std::copy(b.begin(), b.begin() + 11, e.name.begin());
    e.attribute = b[11];
    std::copy(b.begin() + 12, b.begin() + 22, e.reserved.begin());
    e.time = static_cast<uint16_t>(b[22] | b[23] << 8);
    e.date = static_cast<uint16_t>(b[24] | b[25] << 8);
    e.first_cluster = static_cast<uint16_t>(b[26] | b[27] << 8);
    // Each byte is widened before its shift, because a top byte of 0x80 or more shifted by 24
    // would not fit a signed int.
    e.size = static_cast<uint32_t>(b[28]) | static_cast<uint32_t>(b[29]) << 8 |
             static_cast<uint32_t>(b[30]) << 16 | static_cast<uint32_t>(b[31]) << 24;
    return e;
}

// Two entries share three bytes, so entry n starts at byte n * 3 / 2. With 03 F0 FF at offset 3,
// entry 2 reads 0xF003 and keeps the low 12 bits, 0x003; entry 3 reads 0xFFF0 from offset 4 and
// keeps the high 12, 0xFFF.
int fat12_get(std::span<const uint8_t> fat, int n) {
    const std::size_t off = static_cast<std::size_t>(n) * 3 / 2;
    const int pair = fat[off] | fat[off + 1] << 8;
    return (n & 1) != 0 ? pair >> 4 : pair & 0xFFF;
}

std::vector<int> chain_of(std::span<const uint8_t> fat, int first) {
    std::vector<int> c;
    std::set<int> seen;
    const int entries = static_cast<int>(fat.size() * 2 / 3);
    int n = first;
    // The set of visited clusters stops a chain that loops. A link to 0, 1 or past the table also
    // ends the walk, and all of these count as a failure below.
    while (n >= 2 && n < entries && seen.insert(n).second) {
        c.push_back(n);
        const int next = fat12_get(fat, n);
        if (next >= 0xFF8) {
            return c;
        }
        n = next;
    }
    ADD_FAILURE() << "the chain from cluster " << first << " breaks off at " << n;
    return c;
}

std::span<const uint8_t> raw_image::sector(uint32_t n) const {
    return sectors(n, 1);
}

std::span<const uint8_t> raw_image::sectors(uint32_t first, uint32_t count) const {
    const std::size_t from = std::size_t{first} * sector_bytes;
    const std::size_t len = std::size_t{count} * sector_bytes;
    if (from + len > bytes.size()) {
        ADD_FAILURE() << "sectors " << first << "+" << count << " lie beyond the " << bytes.size()
                      << "-byte raw image";
        return {};
    }
    // The result is a view into bytes, valid only while this image lives and bytes is not resized.
    return std::span<const uint8_t>(bytes).subspan(from, len);
}

std::span<const uint8_t> raw_image::fat(int copy) const {
    return sectors(kind->dos->fat_first + static_cast<uint32_t>(copy) * kind->dos->fat_sectors,
                   kind->dos->fat_sectors);
}

std::span<const uint8_t> raw_image::root() const {
    return sectors(kind->dos->root_first, kind->dos->root_sectors);
}

// The slot must lie inside the root directory, as subspan does not check it.
dos_entry raw_image::entry(int slot) const {
    return parse_entry(root().subspan(static_cast<std::size_t>(slot) * 32, 32));
}

std::vector<dos_entry> raw_image::entries() const {
    std::vector<dos_entry> out;
    const auto r = root();
    // A zero first name byte marks the end of the used entries.
    for (std::size_t at = 0; at + 32 <= r.size() && r[at] != 0; at += 32) {
        out.push_back(parse_entry(r.subspan(at, 32)));
    }
    return out;
}

raw_image finish(std::unique_ptr<out_disc> disc, const format_facts& k, const std::string& image,
                 const testutil::temp_dir& dir) {
    raw_image r;
    r.kind = &k;
    // Closing comes before the conversion so that the image file is complete when read. The disc
    // is gone afterwards.
    EXPECT_EQ(cpm_close_disc(std::move(disc)), ERR_OK);
    r.path = testutil::to_raw(image, dir);
    r.bytes = testutil::read_file(r.path);
    EXPECT_EQ(r.bytes.size(), static_cast<std::size_t>(k.total_sectors()) * sector_bytes)
        << "raw image " << r.path;
    return r;
}

void expect_fat(std::span<const uint8_t> fat, int entries,
                const std::vector<std::pair<int, int>>& chains,
                const std::vector<std::pair<int, int>>& bad) {
    std::map<int, int> want;
    for (const auto& [first, count] : bad) {
        for (int c = first; c < first + count; ++c) {
            want[c] = 0xFF7;
        }
    }
    // A chain {6, 3} expects 6 to hold 7, 7 to hold 8, and 8 to hold 0xFFF.
    for (const auto& [first, count] : chains) {
        for (int c = first; c < first + count; ++c) {
            want[c] = c + 1 < first + count ? c + 1 : 0xFFF;
        }
    }
    // Clusters in no list must be 0, so stray allocations fail too. Entries 0 and 1 describe no
    // cluster and are skipped.
    for (int n = 2; n < entries; ++n) {
        const auto it = want.find(n);
        const int expected = it == want.end() ? 0 : it->second;
        EXPECT_EQ(fat12_get(fat, n), expected) << "FAT entry " << n;
    }
}

} // namespace dostest
