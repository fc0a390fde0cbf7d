// The DOS boot record, the FAT and the order in which the DOS system area is written.
#include "dosoverlay/dosoverlay.h"

#include "common/bytes.h"
#include "common/errors.h"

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
constexpr int sectors_per_track = 9;

// The DOS shape of each disc size.
struct dos_shape {
    int sectors_per_cluster;
    int root_entries;
    int total_sectors;
    uint8_t media;
    int sectors_per_fat;
    int heads;
};
constexpr dos_shape shape_180k{1, 64, 360, 0xFC, 2, 1};
constexpr dos_shape shape_720k{2, 112, 1440, 0xF9, 3, 2};

int write_sectors(out_disc& disc, const uint8_t* data, int count, uint32_t& sector) {
    const std::size_t secsize = disc.geom.dg_secsize;
    for (int k = 0; k < count; ++k) {
        if (dsk_err_t err = dsk_lwrite(disc.drv.get(), &disc.geom, data + k * secsize, sector);
            err != DSK_ERR_OK) {
            return err;
        }
        ++sector;
    }
    return ERR_OK;
}

} // namespace

void fat12_set(out_disc& disc, int cluster, int value) {
    uint8_t* p = disc.fat + 3 * (cluster / 2);
    if (cluster % 2 == 0) {
        p[0] = static_cast<uint8_t>(value);
        p[1] = static_cast<uint8_t>((p[1] & 0xF0) | ((value >> 8) & 0x0F));
    } else {
        p[1] = static_cast<uint8_t>((p[1] & 0x0F) | ((value & 0x0F) << 4));
        p[2] = static_cast<uint8_t>(value >> 4);
    }
}

int dos_overlay(int size, out_disc& disc) {
    const dos_shape& shape = size == 180 ? shape_180k : shape_720k;
    const int secsize = static_cast<int>(disc.geom.dg_secsize);
    uint8_t* boot = disc.boot.get();

    std::memset(boot + boot_at::bytes_per_sector, 0, secsize - boot_at::bytes_per_sector);
    put_le16(boot + boot_at::bytes_per_sector, static_cast<uint16_t>(secsize));
    put_le16(boot + boot_at::reserved_sectors, reserved_sectors);
    boot[boot_at::fat_copies] = fat_copies;
    put_le16(boot + boot_at::sectors_per_track, sectors_per_track);
    boot[boot_at::sectors_per_cluster] = static_cast<uint8_t>(shape.sectors_per_cluster);
    put_le16(boot + boot_at::root_entries, static_cast<uint16_t>(shape.root_entries));
    put_le16(boot + boot_at::total_sectors, static_cast<uint16_t>(shape.total_sectors));
    boot[boot_at::media] = shape.media;
    put_le16(boot + boot_at::sectors_per_fat, static_cast<uint16_t>(shape.sectors_per_fat));
    put_le16(boot + boot_at::heads, static_cast<uint16_t>(shape.heads));
    disc.cluster_size = static_cast<int16_t>(shape.sectors_per_cluster * secsize);
    std::memcpy(boot + boot_at::jump, jump_code.data(), jump_code.size());
    std::memcpy(boot + boot_at::oem, oem_name.data(), oem_name.size());
    std::memcpy(boot + boot_at::boot_code, boot_code.data(), boot_code.size());
    std::memcpy(boot + secsize - boot_signature.size(), boot_signature.data(),
                boot_signature.size());

    const int root_bytes = shape.root_entries * static_cast<int>(dos_entry_size);
    const int fat_bytes = shape.sectors_per_fat * secsize;
    disc.fat_area.reset(new (std::nothrow) uint8_t[root_bytes + fat_bytes]);
    if (!disc.fat_area) {
        return DSK_ERR_NOMEM;
    }
    std::memset(disc.fat_area.get(), 0, root_bytes + fat_bytes);
    disc.fat = disc.fat_area.get() + root_bytes;
    disc.fat[0] = shape.media;
    disc.fat[1] = 0xFF;
    disc.fat[2] = 0xFF;

    // The DOS data area must put a cluster boundary at the first CP/M block after the
    // directory, so that every file block is a whole number of clusters.
    const int root_sectors = (root_bytes + secsize - 1) / secsize;
    const int data_start = reserved_sectors + fat_copies * shape.sectors_per_fat + root_sectors;
    const auto gap = static_cast<int32_t>(
        cpm_block_lsect(disc, static_cast<uint16_t>(disc.dir_blocks)) - data_start);
    disc.cluster_base = static_cast<int16_t>(gap / shape.sectors_per_cluster);
    if (disc.cluster_base * shape.sectors_per_cluster != gap) {
        return ERR_ALIGN;
    }

    int slot = 0;
    for (int i = 0; i < disc.dir_entries && slot < shape.root_entries; ++i) {
        const uint8_t* e = disc.dir + entry_size * i;
        uint8_t* dos = disc.fat_area.get() + dos_entry_size * slot;
        const uint8_t user = e[entry_at::user];
        if (user == user_label) {
            dos_label_entry(e, dos);
            ++slot;
        } else if (user <= 15 && entry_extent(e) / (disc.exm + 1) == 0) {
            dos_file_entry(disc, e, dos);
            ++slot;
        }
    }

    uint32_t sector = 0;
    if (int err = write_sectors(disc, boot, 1, sector); err != ERR_OK) {
        return err;
    }
    for (int copy = 0; copy < fat_copies; ++copy) {
        if (int err = write_sectors(disc, disc.fat, shape.sectors_per_fat, sector); err != ERR_OK) {
            return err;
        }
    }
    return write_sectors(disc, disc.fat_area.get(), root_sectors, sector);
}

} // namespace quarneld
