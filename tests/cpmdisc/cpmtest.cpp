// SPDX-License-Identifier: GPL-3.0-or-later
#include "cpmtest.h"

#include "common/errors.h"
#include "common/libdsk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace cpmtest {

using namespace quarneld;

// Works out from format_facts what a disc should hold, makes images with the writer and reads them
// back for comparison. create makes an image, and read_image returns it as one flat run of logical
// sectors that sector_of, block_of and dir_of cut by offset. Entries from dir_of pass through
// file_entries, and al_blocks turns their block lists into numbers to set against
// expected_extents. Trouble while reading back is recorded as a test failure and gives an empty or
// shortened result, so callers check for emptiness first. The spans point into the caller's image
// vector, which must outlive them.
name11 cpm_name(std::string_view name, std::string_view type) {
    name11 n{};
    n.fill(' ');
    EXPECT_LE(name.size(), 8u);
    EXPECT_LE(type.size(), 3u);
    for (std::size_t i = 0; i < name.size() && i < 8; ++i) {
        n[i] = static_cast<uint8_t>(name[i]);
    }
    for (std::size_t i = 0; i < type.size() && i < 3; ++i) {
        n[8 + i] = static_cast<uint8_t>(type[i]);
    }
    return n;
}

std::vector<uint8_t> pattern(std::size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 977u;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // The low bits of a generator that wraps at a power of two repeat after very short cycles,
        // so the byte comes from bits 16 to 23.
        auto b = static_cast<uint8_t>(x >> 16);
        v[i] = b == 0x1A ? uint8_t{0x1B} : b;
    }
    return v;
}

long days_from_civil(int y, int m, int d) {
    y -= m <= 2 ? 1 : 0;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long yoe = y - era * 400;
    // Years are counted from March, which puts the leap day last. For 31 December this gives (153
    // * 9 + 2) / 5 + 30 = 305, with 1 March as day 0.
    const long doy = (153L * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::array<uint8_t, 4> utc_stamp(std::time_t epoch) {
    const long days = static_cast<long>(epoch / 86400);
    const long secs = static_cast<long>(epoch % 86400);
    // CP/M calls 1978-01-01 day 1, hence the base one day earlier. leap_morning is day 19782 since
    // 1970, less 2921 gives 16861, stored low byte first as DD 41, then 09 05 in BCD.
    const long day_no = days - days_from_civil(1977, 12, 31);
    const int hour = static_cast<int>(secs / 3600);
    const int minute = static_cast<int>(secs / 60 % 60);
    auto bcd = [](int v) { return static_cast<uint8_t>((v / 10) << 4 | (v % 10)); };
    return {static_cast<uint8_t>(day_no & 0xFF), static_cast<uint8_t>(day_no >> 8), bcd(hour),
            bcd(minute)};
}

int create(const format_facts& k, const std::string& path, std::unique_ptr<out_disc>& disc,
           const stamp_clock& clock, const char* type) {
    // Datestamps follow the kind. The code is handed back unjudged, so tests of failing creations
    // can compare it.
    return cpm_create_disc(&disc, {.path = path.c_str(),
                                   .type = type,
                                   .spec = testutil::spec_of(k),
                                   .stamps = k.stamps != 0,
                                   .clock = clock});
}

std::vector<uint8_t> read_image(const format_facts& k, const std::string& path, const char* type) {
    DSK_PDRIVER raw = nullptr;
    if (dsk_open(&raw, path.c_str(), type, nullptr) != DSK_ERR_OK) {
        ADD_FAILURE() << "LibDsk cannot open " << path;
        return {};
    }
    dsk_handle drv(raw);
    DSK_GEOMETRY geom{};
    if (dg_pcwgeom(&geom, testutil::spec_of(k)->data()) != DSK_ERR_OK) {
        ADD_FAILURE() << "dg_pcwgeom rejects the " << k.name << " specification";
        return {};
    }
    // The buffer is cut up by the kind's sector size while LibDsk fills it by geom, so the two
    // must agree for sector s to land at s * secsize.
    EXPECT_EQ(geom.dg_secsize, static_cast<std::size_t>(k.sector_size));
    EXPECT_EQ(geom.dg_sectors, static_cast<dsk_psect_t>(k.sectors_per_track));
    const auto secsize = static_cast<std::size_t>(k.sector_size);
    std::vector<uint8_t> img(static_cast<std::size_t>(k.total_sectors()) * secsize);
    for (int s = 0; s < k.total_sectors(); ++s) {
        if (dsk_lread(drv.get(), &geom, img.data() + static_cast<std::size_t>(s) * secsize,
                      static_cast<dsk_lsect_t>(s)) != DSK_ERR_OK) {
            ADD_FAILURE() << "LibDsk cannot read logical sector " << s << " of " << path;
            return {};
        }
    }
    return img;
}

std::span<const uint8_t> sector_of(const format_facts& k, const std::vector<uint8_t>& img,
                                   uint32_t lsect) {
    const auto secsize = static_cast<std::size_t>(k.sector_size);
    // Tests the end of the sector, not its start: with 360 sectors, 359 passes and 360 is refused.
    if ((lsect + 1) * secsize > img.size()) {
        ADD_FAILURE() << "sector " << lsect << " lies outside the image";
        return {};
    }
    return std::span<const uint8_t>(img).subspan(lsect * secsize, secsize);
}

std::span<const uint8_t> block_of(const format_facts& k, const std::vector<uint8_t>& img,
                                  int block) {
    const auto secsize = static_cast<std::size_t>(k.sector_size);
    const std::size_t start = k.lsect(block) * secsize;
    const auto len = static_cast<std::size_t>(k.block_size);
    if (start + len > img.size()) {
        ADD_FAILURE() << "block " << block << " lies outside the image";
        return {};
    }
    return std::span<const uint8_t>(img).subspan(start, len);
}

std::vector<entry_bytes> dir_of(const format_facts& k, const std::vector<uint8_t>& img) {
    std::vector<entry_bytes> out;
    const std::size_t start = k.dir_first_sector() * static_cast<std::size_t>(k.sector_size);
    for (int i = 0; i < k.dir_entries(); ++i) {
        const std::size_t at = start + static_cast<std::size_t>(i) * 32;
        if (at + 32 > img.size()) {
            ADD_FAILURE() << "the directory lies outside the image";
            // A short image gives the entries gathered so far, not an empty list.
            return out;
        }
        entry_bytes e{};
        std::copy_n(img.begin() + static_cast<std::ptrdiff_t>(at), 32, e.begin());
        out.push_back(e);
    }
    return out;
}

std::vector<uint8_t> fresh_dir(const format_facts& k) {
    std::vector<uint8_t> d(static_cast<std::size_t>(k.dir_entries()) * 32, 0xE5);
    if (k.stamps != 0) {
        for (int i = 3; i < k.dir_entries(); i += 4) {
            std::fill_n(d.begin() + i * 32, 32, uint8_t{0});
            // The marker goes in after the zero fill, which would otherwise wipe it.
            d[static_cast<std::size_t>(i) * 32] = 0x21;
        }
    }
    return d;
}

std::vector<int> al_blocks(const format_facts& k, std::span<const uint8_t> entry) {
    std::vector<int> out;
    if (k.wide_al()) {
        for (std::size_t i = 16; i < 32; i += 2) {
            const int b = entry[i] | (entry[i + 1] << 8);
            // Block 0 belongs to the directory, so a zero can only mean an unused slot.
            if (b != 0) {
                out.push_back(b);
            }
        }
    } else {
        for (std::size_t i = 16; i < 32; ++i) {
            if (entry[i] != 0) {
                out.push_back(entry[i]);
            }
        }
    }
    return out;
}

std::vector<entry_bytes> file_entries(const std::vector<entry_bytes>& dir, int user,
                                      const name11& name) {
    std::vector<entry_bytes> out;
    for (const entry_bytes& e : dir) {
        if (e[0] != user) {
            continue;
        }
        bool same = true;
        for (std::size_t i = 0; i < name.size(); ++i) {
            // XOR leaves the differing bits and the mask drops bit 7, so an attribute bit on
            // either side does not matter.
            same = same && ((e[1 + i] ^ name[i]) & 0x7F) == 0;
        }
        if (same) {
            out.push_back(e);
        }
    }
    return out;
}

std::vector<extent_shape> expected_extents(const format_facts& k, std::size_t len,
                                           int first_block) {
    constexpr std::size_t extent = 16384;
    std::vector<extent_shape> out;
    // An empty file still owns one entry, with rc 0 and no blocks.
    const std::size_t n = len == 0 ? 1 : (len + extent - 1) / extent;
    int block = first_block;
    for (std::size_t x = 0; x < n; ++x) {
        const std::size_t bytes = std::min(extent, len - x * extent);
        extent_shape s;
        s.ex = static_cast<int>(x % 32);
        s.s2 = static_cast<int>(x / 32);
        // For 40000 bytes the third entry covers 7232: rc is 57 and s1 is 64. A full extent gives
        // rc 128 and s1 0.
        s.rc = static_cast<int>((bytes + 127) / 128);
        s.s1 = static_cast<int>(bytes % 128);
        const std::size_t blocks = (bytes + k.block_size - 1) / k.block_size;
        for (std::size_t i = 0; i < blocks; ++i) {
            // Numbering runs on from one extent to the next, so the expectation holds only for a
            // file written without another one taking blocks in between.
            s.blocks.push_back(block++);
        }
        out.push_back(s);
    }
    return out;
}

// Only the image path is quoted. The tool and args reach the shell as they are, so either may
// carry options, as in "fsck.cpm -n".
testutil::run_result peer_dir::cpm(const std::string& tool, const format_facts& k,
                                   const std::string& image, const std::string& args,
                                   const std::string& type) const {
    // cpmtools shows datestamps through the C library's time functions: keep them in UTC.
    return peers.run("TZ=UTC " + tool + " -f " + k.diskdef + " -T " + type + " " +
                     testutil::quote(image) + (args.empty() ? "" : " " + args));
}

} // namespace cpmtest
