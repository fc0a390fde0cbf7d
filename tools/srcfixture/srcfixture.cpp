// SPDX-License-Identifier: GPL-3.0-or-later
#include "srcfixture.h"

#include <algorithm>
#include <memory>

namespace srcfixture {

namespace {

// Closes an image that write_image abandons on an error; the normal path closes explicitly
// so that it can report dsk_close's result.
struct dsk_closer {
    void operator()(DSK_PDRIVER drv) const noexcept {
        if (drv != nullptr) {
            dsk_close(&drv);
        }
    }
};
using dsk_handle = std::unique_ptr<struct dsk_driver, dsk_closer>;

constexpr int logical_sectors = cylinders * sectors_per_track;

// Byte offset of (cylinder, physical sector) in a disc image held in physical order.
constexpr std::size_t physical_offset(int cylinder, int phys_sector) {
    return static_cast<std::size_t>(cylinder * sectors_per_track + phys_sector) * sector_size;
}

// Where logical sector L lies: L is sector index L % 16 on cylinder L / 16, and sector index
// i of a track is physical sector (skew * i) % 16.
constexpr place logical_place(layout lay, int logical) {
    const int index = logical % sectors_per_track;
    return {logical / sectors_per_track, (facts(lay).skew * index) % sectors_per_track};
}

// Byte offset of logical sector L in a physical-order image.
constexpr std::size_t logical_offset(layout lay, int logical) {
    const place p = logical_place(lay, logical);
    return physical_offset(p.cylinder, p.sector);
}

// First logical sector of block b (blocks are four consecutive logical sectors).
constexpr int block_sector(layout lay, int block) {
    return facts(lay).block0_sector + block * sectors_per_block;
}

static_assert(facts(layout::standard).block0_sector ==
              facts(layout::standard).dir_cylinder * sectors_per_track);
static_assert(facts(layout::cpm).block0_sector ==
              facts(layout::cpm).dir_cylinder * sectors_per_track);
static_assert(block_sector(layout::standard, facts(layout::standard).block_count) ==
              logical_sectors);
static_assert(block_sector(layout::cpm, facts(layout::cpm).block_count) == logical_sectors);

bool entry_in_use(const disc& d, int index) {
    return d.dir[static_cast<std::size_t>(index) * entry_size + ent_user] != user_free;
}

// First n free directory slots, or fewer if the directory has not that many.
std::vector<int> free_entries(const disc& d, int n) {
    std::vector<int> found;
    for (int i = 0; i < dir_entries && static_cast<int>(found.size()) < n; ++i) {
        if (!entry_in_use(d, i)) {
            found.push_back(i);
        }
    }
    return found;
}

// First n free blocks from d.next_block on. A block is taken when it has raw contents or any
// entry in use (hand-built ones included) names it.
std::vector<int> free_blocks(const disc& d, int n) {
    const int count = facts(d.lay).block_count;
    std::vector<bool> taken(static_cast<std::size_t>(count), false);
    for (const auto& [b, bytes] : d.blocks) {
        taken[static_cast<std::size_t>(b)] = true;
    }
    for (int i = 0; i < dir_entries; ++i) {
        if (!entry_in_use(d, i)) {
            continue;
        }
        const std::size_t al = static_cast<std::size_t>(i) * entry_size + ent_al;
        for (std::size_t s = 0; s < al_slots; ++s) {
            const uint8_t b = d.dir[al + s];
            if (b < count) {
                taken[b] = true;
            }
        }
    }
    std::vector<int> found;
    for (int b = std::max(d.next_block, dir_blocks);
         b < count && static_cast<int>(found.size()) < n; ++b) {
        if (!taken[static_cast<std::size_t>(b)]) {
            found.push_back(b);
        }
    }
    return found;
}

template <std::size_t N> std::array<uint8_t, N> padded(std::span<const uint8_t> data) {
    std::array<uint8_t, N> out;
    out.fill(filler);
    std::copy(data.begin(), data.end(), out.begin());
    return out;
}

} // namespace

const char* describe(int err) {
    switch (err) {
    case 0:
        return "ok";
    case err_dir_full:
        return "directory full";
    case err_disc_full:
        return "disc full";
    case err_bad_name:
        return "name longer than 8 or type longer than 3 characters";
    case err_bad_index:
        return "entry, block or sector number out of range";
    case err_too_long:
        return "data longer than the block or sector";
    default:
        return "unknown error";
    }
}

disc make_disc(layout lay) {
    disc d;
    d.lay = lay;
    d.dir.fill(user_free);
    return d;
}

DSK_GEOMETRY geometry() {
    DSK_GEOMETRY g{};
    g.dg_sidedness = SIDES_ALT;
    g.dg_cylinders = cylinders;
    g.dg_heads = 1;
    g.dg_sectors = sectors_per_track;
    g.dg_secbase = 0;
    g.dg_secsize = sector_size;
    g.dg_datarate = RATE_SD;
    g.dg_rwgap = 12;
    g.dg_fmtgap = 23;
    g.dg_fm = RECMODE_MFM;
    g.dg_nomulti = 1;
    g.dg_noskip = 1;
    return g;
}

name_bytes name11(std::string_view name8, std::string_view type3) {
    name_bytes n;
    n.fill(' ');
    const std::size_t nl = std::min<std::size_t>(name8.size(), 8);
    const std::size_t tl = std::min<std::size_t>(type3.size(), 3);
    for (std::size_t i = 0; i < nl; ++i) {
        n[i] = static_cast<uint8_t>(name8[i]);
    }
    for (std::size_t i = 0; i < tl; ++i) {
        n[8 + i] = static_cast<uint8_t>(type3[i]);
    }
    return n;
}

entry_bytes make_entry(uint8_t user, const name_bytes& name, uint8_t ex, uint8_t s1, uint8_t rc,
                       const block_list& al, uint8_t s2) {
    entry_bytes e{};
    e[ent_user] = user;
    std::copy(name.begin(), name.end(), e.begin() + ent_name);
    e[ent_ex] = ex;
    e[ent_s1] = s1;
    e[ent_s2] = s2;
    e[ent_rc] = rc;
    std::copy(al.begin(), al.end(), e.begin() + ent_al);
    return e;
}

int set_entry(disc& d, int index, const entry_bytes& e) {
    if (index < 0 || index >= dir_entries) {
        return err_bad_index;
    }
    std::copy(e.begin(), e.end(), d.dir.begin() + index * entry_size);
    return 0;
}

entry_bytes get_entry(const disc& d, int index) {
    entry_bytes e;
    std::copy_n(d.dir.begin() + index * entry_size, entry_size, e.begin());
    return e;
}

int add_file(disc& d, uint8_t user, std::string_view name8, std::string_view type3,
             std::span<const uint8_t> data) {
    if (name8.size() > 8 || type3.size() > 3) {
        return err_bad_name;
    }
    return add_file(d, user, name11(name8, type3), data);
}

// Entries for a file of n bytes, as the converter's stream reads them back:
//   length = (sum of RC over the file's entries) * 128, then - 128 + (S1 & 0x7F) when that
//   S1 is non-zero, with S1 taken from the FIRST entry only.
// So every extent but the last has RC 128, the last has RC = ceil(remaining / 128), and the
// first entry's S1 is n % 128 (0 when the last record is full). Later entries carry S1 0.
// A file of 0 bytes still gets one entry (RC 0, no blocks). Files here stay below 512 KiB,
// so the extent number fits EX and S2 stays 0.
int add_file(disc& d, uint8_t user, const name_bytes& name, std::span<const uint8_t> data) {
    const std::size_t n = data.size();
    const int nblocks = static_cast<int>((n + block_size - 1) / block_size);
    const int nentries = std::max(1, static_cast<int>((n + extent_size - 1) / extent_size));

    const std::vector<int> slots = free_entries(d, nentries);
    if (static_cast<int>(slots.size()) < nentries) {
        return err_dir_full;
    }
    const std::vector<int> blocks = free_blocks(d, nblocks);
    if (static_cast<int>(blocks.size()) < nblocks) {
        return err_disc_full;
    }

    for (int b = 0; b < nblocks; ++b) {
        const std::size_t from = static_cast<std::size_t>(b) * block_size;
        const std::size_t len = std::min<std::size_t>(block_size, n - from);
        d.blocks[blocks[static_cast<std::size_t>(b)]] = padded<block_size>(data.subspan(from, len));
    }
    constexpr int blocks_per_extent = extent_size / block_size;
    for (int k = 0; k < nentries; ++k) {
        const std::size_t start = static_cast<std::size_t>(k) * extent_size;
        const std::size_t here = std::min<std::size_t>(extent_size, n - start);
        const auto rc = static_cast<uint8_t>((here + record_size - 1) / record_size);
        const auto s1 = static_cast<uint8_t>(k == 0 ? n % record_size : 0);
        block_list al{};
        for (int s = 0; s < blocks_per_extent; ++s) {
            const int b = k * blocks_per_extent + s;
            if (b < nblocks) {
                al[static_cast<std::size_t>(s)] =
                    static_cast<uint8_t>(blocks[static_cast<std::size_t>(b)]);
            }
        }
        set_entry(d, slots[static_cast<std::size_t>(k)],
                  make_entry(user, name, static_cast<uint8_t>(k), s1, rc, al));
    }
    if (nblocks > 0) {
        d.next_block = blocks.back() + 1;
    }
    return slots.front();
}

int set_label(disc& d, std::string_view name) {
    if (name.size() > name_len) {
        return err_bad_name;
    }
    return set_label(d, name11(name.substr(0, std::min<std::size_t>(name.size(), 8)),
                               name.size() > 8 ? name.substr(8) : std::string_view{}));
}

int set_label(disc& d, const name_bytes& name) {
    const std::vector<int> slot = free_entries(d, 1);
    if (slot.empty()) {
        return err_dir_full;
    }
    set_entry(d, slot.front(), make_entry(user_label, name, 0, 0, 0, block_list{}));
    return slot.front();
}

int set_block(disc& d, int block, std::span<const uint8_t> data) {
    if (block < dir_blocks || block >= facts(d.lay).block_count) {
        return err_bad_index;
    }
    if (data.size() > block_size) {
        return err_too_long;
    }
    d.blocks[block] = padded<block_size>(data);
    return 0;
}

int set_sector(disc& d, int cylinder, int phys_sector, std::span<const uint8_t> data) {
    if (cylinder < 0 || cylinder >= cylinders || phys_sector < 0 ||
        phys_sector >= sectors_per_track) {
        return err_bad_index;
    }
    if (data.size() > sector_size) {
        return err_too_long;
    }
    d.sectors[{cylinder, phys_sector}] = padded<sector_size>(data);
    return 0;
}

std::vector<uint8_t> pattern(std::size_t n, uint32_t seed) {
    // xorshift32 from a mixed, never-zero seed.
    uint32_t x = seed * 2654435761u + 0x9E3779B9u;
    if (x == 0) {
        x = 1;
    }
    std::vector<uint8_t> out(n);
    for (auto& byte : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

place block_place(layout lay, int block, int k) {
    return logical_place(lay, block_sector(lay, block) + k);
}

place dir_place(layout lay, int index) {
    return block_place(lay, 0, index);
}

std::vector<uint8_t> physical_image(const disc& d) {
    std::vector<uint8_t> img(image_size, filler);
    auto put_sector = [&](int logical, const uint8_t* src) {
        std::copy(src, src + sector_size, img.begin() + logical_offset(d.lay, logical));
    };
    // The directory is blocks 0-3: the directory track, sector index 0 first.
    for (int s = 0; s < dir_size / sector_size; ++s) {
        put_sector(block_sector(d.lay, 0) + s, d.dir.data() + s * sector_size);
    }
    for (const auto& [b, bytes] : d.blocks) {
        for (int s = 0; s < sectors_per_block; ++s) {
            put_sector(block_sector(d.lay, b) + s, bytes.data() + s * sector_size);
        }
    }
    for (const auto& [where, bytes] : d.sectors) {
        std::copy(bytes.begin(), bytes.end(),
                  img.begin() + physical_offset(where.first, where.second));
    }
    return img;
}

std::span<const uint8_t> image_sector(std::span<const uint8_t> img, place p) {
    return img.subspan(physical_offset(p.cylinder, p.sector), sector_size);
}

dsk_err_t write_image(const disc& d, const std::string& path, const char* type, const char* comp) {
    const std::vector<uint8_t> img = physical_image(d);
    DSK_GEOMETRY g = geometry();

    DSK_PDRIVER raw = nullptr;
    dsk_err_t err = dsk_creat(&raw, path.c_str(), type, comp);
    if (err != DSK_ERR_OK) {
        return err;
    }
    dsk_handle drv(raw);
    for (int c = 0; c < cylinders; ++c) {
        err = dsk_apform(drv.get(), &g, static_cast<dsk_pcyl_t>(c), 0, filler);
        if (err != DSK_ERR_OK) {
            return err;
        }
        for (int p = 0; p < sectors_per_track; ++p) {
            err = dsk_pwrite(drv.get(), &g, img.data() + physical_offset(c, p),
                             static_cast<dsk_pcyl_t>(c), 0, static_cast<dsk_psect_t>(p));
            if (err != DSK_ERR_OK) {
                return err;
            }
        }
    }
    raw = drv.release();
    return dsk_close(&raw);
}

} // namespace srcfixture
