// SPDX-License-Identifier: GPL-3.0-or-later
// The three output formats as the tests know them, from the published +3DOS and DOS disc
// formats and nothing of the converter: how each is chosen on the command line, its cpmtools
// definition, its physical shape and CP/M parameters, and the DOS filesystem it can carry.
// Every table of format facts in the tests is made from these, looked up by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace testutil {

// A DOS FAT12 filesystem laid over a disc, as its boot record and a DOS reader see it.
struct dos_facts {
    uint8_t media;          // media descriptor byte
    uint32_t cluster_bytes; // 1 or 2 sectors
    uint32_t fat_first;     // first sector of FAT copy 1; copy 2 follows it
    uint32_t fat_sectors;   // sectors of each copy
    uint32_t root_first;    // first sector of the root directory
    uint32_t root_sectors;  // of the root directory
    int root_entries;       // 32-byte slots of the root directory
    int fat_entries;        // 12-bit entries the bytes of one FAT copy hold
    int data_clusters;      // clusters from the end of the root directory to the end of the disc
    int first_cluster;      // the cluster on the first CP/M block after the CP/M directory
    int dir_cluster;        // the first cluster over the CP/M directory, marked bad in the FAT
    int dir_clusters;       // how many clusters lie over the CP/M directory
    constexpr std::pair<int, int> bad() const { return {dir_cluster, dir_clusters}; }
};

// One output format. The CP/M parameters and where things lie follow from the physical
// shape by plain arithmetic.
struct format_facts {
    std::string_view name; // "default", "180" or "720"
    int size;              // the size the option sets: 0 when none is given, 180 or 720
    const char* option;    // the option that chooses it ("" for the default disc)
    const char* diskdef;   // our cpmtools definition of it (share/diskdefs)
    bool stamps;           // datestamps and the disc label are kept
    int cylinders;
    int sides;
    int sectors_per_track;
    int sector_size;
    int reserved_tracks;
    int block_size;
    int dir_blocks;       // blocks of the CP/M directory, from block 0
    const dos_facts* dos; // the DOS filesystem -dos lays over it, or null

    constexpr int tracks() const { return cylinders * sides; }
    constexpr int total_sectors() const { return tracks() * sectors_per_track; }
    constexpr std::size_t raw_bytes() const {
        return static_cast<std::size_t>(total_sectors()) * static_cast<std::size_t>(sector_size);
    }
    constexpr std::size_t track_bytes() const {
        return static_cast<std::size_t>(sectors_per_track) * static_cast<std::size_t>(sector_size);
    }
    constexpr int sectors_per_block() const { return block_size / sector_size; }
    // The last block number (CP/M's DSM): whole blocks after the reserved tracks.
    constexpr int dsm() const {
        return (tracks() - reserved_tracks) * sectors_per_track / sectors_per_block() - 1;
    }
    constexpr int dir_entries() const { return dir_blocks * block_size / 32; }
    // The first logical sector of the CP/M directory, right after the reserved tracks, and
    // where it lies in a raw copy of the image.
    constexpr uint32_t dir_first_sector() const {
        return static_cast<uint32_t>(reserved_tracks * sectors_per_track);
    }
    constexpr int dir_sectors() const { return dir_blocks * sectors_per_block(); }
    constexpr std::size_t dir_offset() const {
        return static_cast<std::size_t>(reserved_tracks) * track_bytes();
    }
    constexpr std::size_t dir_bytes() const { return static_cast<std::size_t>(dir_entries()) * 32; }
    // With datestamps every fourth directory entry is an SFCB, which holds no file.
    constexpr int sfcb_entries() const { return stamps ? dir_entries() / 4 : 0; }
    constexpr int usable_entries() const { return dir_entries() - sfcb_entries(); }
    // Block numbers of two bytes each in an entry's allocation map, eight to an entry.
    constexpr bool wide_al() const { return dsm() >= 256; }
    constexpr int blocks_per_entry() const { return 16384 / block_size; }
    // Logical sector of block b's first sector.
    constexpr uint32_t lsect(int block) const {
        return dir_first_sector() + static_cast<uint32_t>(block * sectors_per_block());
    }
    constexpr int data_blocks() const { return dsm() + 1 - dir_blocks; }
    constexpr std::size_t capacity_bytes() const {
        return static_cast<std::size_t>(data_blocks()) * static_cast<std::size_t>(block_size);
    }
    // The first logical sector after the last whole block.
    constexpr uint32_t first_spare_sector() const { return lsect(dsm() + 1); }
};

inline constexpr dos_facts dos_180{.media = 0xFC,
                                   .cluster_bytes = 512,
                                   .fat_first = 1,
                                   .fat_sectors = 2,
                                   .root_first = 5,
                                   .root_sectors = 4,
                                   .root_entries = 64,
                                   .fat_entries = 682,
                                   .data_clusters = 351,
                                   .first_cluster = 6,
                                   .dir_cluster = 2,
                                   .dir_clusters = 4};
inline constexpr dos_facts dos_720{.media = 0xF9,
                                   .cluster_bytes = 1024,
                                   .fat_first = 1,
                                   .fat_sectors = 3,
                                   .root_first = 7,
                                   .root_sectors = 7,
                                   .root_entries = 112,
                                   .fat_entries = 1024,
                                   .data_clusters = 713,
                                   .first_cluster = 12,
                                   .dir_cluster = 4,
                                   .dir_clusters = 8};

inline constexpr format_facts test_formats[] = {
    {.name = "default",
     .size = 0,
     .option = "",
     .diskdef = "quarneld-default",
     .stamps = true,
     .cylinders = 40,
     .sides = 1,
     .sectors_per_track = 9,
     .sector_size = 512,
     .reserved_tracks = 1,
     .block_size = 1024,
     .dir_blocks = 6,
     .dos = nullptr},
    {.name = "180",
     .size = 180,
     .option = "-180",
     .diskdef = "quarneld-180",
     .stamps = false,
     .cylinders = 40,
     .sides = 1,
     .sectors_per_track = 9,
     .sector_size = 512,
     .reserved_tracks = 1,
     .block_size = 1024,
     .dir_blocks = 2,
     .dos = &dos_180},
    {.name = "720",
     .size = 720,
     .option = "-720",
     .diskdef = "quarneld-720",
     .stamps = true,
     .cylinders = 80,
     .sides = 2,
     .sectors_per_track = 9,
     .sector_size = 512,
     .reserved_tracks = 2,
     .block_size = 2048,
     .dir_blocks = 4,
     .dos = &dos_720},
};

// The format of that name; a name not in the table stops the compilation where the lookup
// is a constant, and the test program where it is not.
constexpr const format_facts& test_format(std::string_view name) {
    for (const format_facts& f : test_formats) {
        if (f.name == name) {
            return f;
        }
    }
    std::abort();
}

} // namespace testutil
