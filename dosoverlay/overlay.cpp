// SPDX-License-Identifier: GPL-3.0-or-later
// The DOS boot record, the FAT and the order in which the DOS system area is written.
#include "dosoverlay/dosoverlay.h"

#include "common/bytes.h"
#include "common/errors.h"
#include "common/sector_io.h"

#include <cstring>
#include <new>

namespace quarneld {

namespace {

// DOS 3.3 boot record with its BIOS parameter block.
namespace boot_at {
constexpr std::size_t jump = 0;
constexpr std::size_t oem = 3;
constexpr std::size_t bytes_per_sector = 11;
constexpr std::size_t sectors_per_cluster = 13;
constexpr std::size_t reserved_sectors = 14;
constexpr std::size_t fat_copies = 16;
constexpr std::size_t root_entries = 17;
constexpr std::size_t total_sectors = 19;
constexpr std::size_t media = 21;
constexpr std::size_t sectors_per_fat = 22;
constexpr std::size_t sectors_per_track = 24;
constexpr std::size_t heads = 26;
constexpr std::size_t boot_code = 66;
} // namespace boot_at

constexpr std::array<uint8_t, 3> jump_code{0xEB, 0x40, 0x90}; // JMP to the boot code, NOP
constexpr std::array<uint8_t, 8> oem_name{'I', 'B', 'M', ' ', ' ', '3', '.', '3'};
constexpr std::array<uint8_t, 2> boot_code{0xCD, 0x18}; // INT 18h: no bootable system
constexpr std::array<uint8_t, 2> boot_signature{0x55, 0xAA};

constexpr int reserved_sectors = 1;
constexpr int fat_copies = 2;

// Rewrites the boot sector in memory as a DOS boot record of the format's DOS shape, with the
// sectors per track and heads of its disc.
void build_boot_record(const output_format& format, uint8_t* boot, int secsize) {
    const dos_shape& shape = *format.dos;
    std::memset(boot + boot_at::bytes_per_sector, 0, secsize - boot_at::bytes_per_sector);
    put_le16(boot + boot_at::bytes_per_sector, static_cast<uint16_t>(secsize));
    put_le16(boot + boot_at::reserved_sectors, reserved_sectors);
    boot[boot_at::fat_copies] = fat_copies;
    put_le16(boot + boot_at::sectors_per_track, static_cast<uint16_t>(spec_sectors(*format.spec)));
    boot[boot_at::sectors_per_cluster] = static_cast<uint8_t>(shape.sectors_per_cluster);
    put_le16(boot + boot_at::root_entries, static_cast<uint16_t>(shape.root_entries));
    put_le16(boot + boot_at::total_sectors, static_cast<uint16_t>(shape.total_sectors));
    boot[boot_at::media] = shape.media;
    put_le16(boot + boot_at::sectors_per_fat, static_cast<uint16_t>(shape.sectors_per_fat));
    put_le16(boot + boot_at::heads, static_cast<uint16_t>(spec_sides(*format.spec)));
    std::memcpy(boot + boot_at::jump, jump_code.data(), jump_code.size());
    std::memcpy(boot + boot_at::oem, oem_name.data(), oem_name.size());
    std::memcpy(boot + boot_at::boot_code, boot_code.data(), boot_code.size());
    std::memcpy(boot + secsize - boot_signature.size(), boot_signature.data(),
                boot_signature.size());
}

// Marks every cluster on CP/M blocks first .. first + count - 1 as bad, so that no DOS write
// can allocate one of them and overwrite what CP/M keeps there. A part of a block that lies
// before the DOS data area (on a disc whose reserved tracks are too short for it) has no
// cluster to mark.
void protect_blocks(const out_disc& disc, dos_state& dos, int first, int count) {
    const int per_block = disc.layout.block_size / dos.cluster_size;
    const int from = dos_block_cluster(disc, dos, first);
    for (int c = from; c < from + count * per_block; ++c) {
        if (c >= first_data_cluster) {
            fat12_set(dos.fat, c, fat12_bad);
        }
    }
}

// Protects every block of a CP/M file that gets no DOS entry: DOS sees those clusters as
// free otherwise, and its next write would overwrite the file.
void protect_cpm_file(const out_disc& disc, dos_state& dos, const uint8_t* first_entry) {
    const int user = first_entry[entry_at::user];
    const uint8_t* key = first_entry + entry_at::name;
    for (int n = 0;; ++n) {
        const uint8_t* e = cpm_find_entry(disc, user, key, n);
        if (e == nullptr) {
            return;
        }
        for (int slot = 0; slot < cpm_al_slots(disc); ++slot) {
            const int block = cpm_al_block(disc, e, slot);
            if (block >= disc.layout.dir_blocks && block <= disc.layout.dsm) {
                protect_blocks(disc, dos, block, 1);
            }
        }
    }
}

// The DOS root directory from the CP/M directory, in CP/M directory order: the label and
// each file's first entry, as many as there are root slots. A name whose first byte is zero
// would mark the end of the DOS directory and hide every entry after it, so such an entry
// takes no slot. Both kinds left off are counted, and the blocks of such files protected.
void build_root(const out_disc& disc, dos_state& dos, int root_entries) {
    int slot = 0;
    dos.left_off = 0;
    dos.nul_named = 0;
    for (int i = 0; i < disc.layout.dir_entries; ++i) {
        const uint8_t* e = cpm_dir_entry(disc, i);
        const bool label = e[entry_at::user] == user_label;
        if (!label && !cpm_is_first_entry(disc, e)) {
            continue;
        }
        const bool nul_named = e[entry_at::name] == 0;
        if (nul_named || slot == root_entries) {
            if (nul_named) {
                ++dos.nul_named;
            } else {
                ++dos.left_off;
            }
            if (!label) {
                protect_cpm_file(disc, dos, e);
            }
            continue;
        }
        uint8_t* dos_slot = dos.root.data() + dos_entry_size * static_cast<std::size_t>(slot);
        if (label) {
            dos_label_entry(e, dos_slot);
        } else {
            dos_file_entry(disc, dos, e, dos_slot);
        }
        ++slot;
    }
}

} // namespace

bool fat12_set(std::span<uint8_t> fat, int cluster, int value) {
    const std::size_t at = 3 * static_cast<std::size_t>(cluster / 2);
    if (cluster < 0 || at + 2 >= fat.size()) {
        return false;
    }
    uint8_t* p = fat.data() + at;
    if (cluster % 2 == 0) {
        p[0] = static_cast<uint8_t>(value);
        p[1] = static_cast<uint8_t>((p[1] & 0xF0) | ((value >> 8) & 0x0F));
    } else {
        p[1] = static_cast<uint8_t>((p[1] & 0x0F) | ((value & 0x0F) << 4));
        p[2] = static_cast<uint8_t>(value >> 4);
    }
    return true;
}

int dos_overlay(const output_format& format, out_disc& disc, dos_state& dos) {
    if (format.dos == nullptr) {
        return DSK_ERR_BADPARM;
    }
    const dos_shape& shape = *format.dos;
    const int secsize = static_cast<int>(disc.geom.dg_secsize);

    build_boot_record(format, cpm_boot_sector(disc).data(), secsize);
    dos.cluster_size = static_cast<int16_t>(shape.sectors_per_cluster * secsize);

    const auto root_bytes = static_cast<std::size_t>(shape.root_entries) * dos_entry_size;
    const auto fat_bytes = static_cast<std::size_t>(shape.sectors_per_fat * secsize);
    dos.fat_area.reset(new (std::nothrow) uint8_t[root_bytes + fat_bytes]);
    if (!dos.fat_area) {
        return DSK_ERR_NOMEM;
    }
    std::memset(dos.fat_area.get(), 0, root_bytes + fat_bytes);
    dos.root = {dos.fat_area.get(), root_bytes};
    dos.fat = {dos.fat_area.get() + root_bytes, fat_bytes};
    dos.fat[0] = shape.media;
    dos.fat[1] = 0xFF;
    dos.fat[2] = 0xFF;

    // The DOS data area must put a cluster boundary at the first CP/M block after the
    // directory, so that every file block is a whole number of clusters.
    const int root_sectors = static_cast<int>((root_bytes + secsize - 1) / secsize);
    const int data_start = reserved_sectors + fat_copies * shape.sectors_per_fat + root_sectors;
    const auto gap = static_cast<int32_t>(
        cpm_block_lsect(disc, static_cast<uint16_t>(disc.layout.dir_blocks)) - data_start);
    dos.cluster_base = static_cast<int16_t>(gap / shape.sectors_per_cluster);
    if (dos.cluster_base * shape.sectors_per_cluster != gap) {
        return ERR_ALIGN;
    }

    protect_blocks(disc, dos, 0, disc.layout.dir_blocks);
    build_root(disc, dos, shape.root_entries);

    // Boot record, FAT 1, FAT 2, root directory: consecutive sectors from sector 0.
    const auto sec = static_cast<uint32_t>(secsize);
    uint32_t sector = 0;
    if (int err = cpm_write_boot(disc); err != ERR_OK) {
        return err;
    }
    sector += 1;
    for (int copy = 0; copy < fat_copies; ++copy) {
        if (int err = cpm_write_sectors(disc, sector, dos.fat); err != ERR_OK) {
            return err;
        }
        sector += static_cast<uint32_t>(shape.sectors_per_fat);
    }
    return cpm_write_sectors(disc, sector,
                             dos.root.first(static_cast<std::size_t>(root_sectors) * sec));
}

} // namespace quarneld
