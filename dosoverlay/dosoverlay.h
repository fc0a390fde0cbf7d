// SPDX-License-Identifier: GPL-3.0-or-later
// The DOS overlay: makes a finished 180K or 720K output disc readable as a DOS FAT12 disc
// too. It writes a DOS boot record, two FAT copies and a root directory into the CP/M
// reserved tracks; every DOS cluster chain runs over the CP/M blocks that hold the file.
#pragma once

#include "cpmdisc/cpmdisc.h"

#include <cstdint>
#include <memory>
#include <span>

namespace quarneld {

// A DOS directory entry (32 bytes).
inline constexpr std::size_t dos_entry_size = 32;
namespace dos_at {
inline constexpr std::size_t name = 0; // 8 bytes, then the 3-byte extension
inline constexpr std::size_t attribute = 11;
inline constexpr std::size_t time = 22;
inline constexpr std::size_t date = 24;
inline constexpr std::size_t first_cluster = 26;
inline constexpr std::size_t size = 28;
} // namespace dos_at
inline constexpr uint8_t dos_attr_volume = 0x08;

inline constexpr int first_data_cluster = 2; // FAT entries 0 and 1 hold the media byte
inline constexpr uint16_t fat12_end = 0xFFF;
// Marks a cluster that DOS must never allocate: those that lie on the CP/M directory and on
// the blocks of a CP/M file that has no DOS entry.
inline constexpr uint16_t fat12_bad = 0xFF7;
// dos_cluster_of's answer for an offset that no directory entry covers.
inline constexpr uint16_t no_cluster = 4095;

// The DOS overlay's own state: the in-memory DOS system area and where clusters lie.
struct dos_state {
    std::unique_ptr<uint8_t[]> fat_area; // the root directory followed by one FAT copy
    std::span<uint8_t> root;             // the root directory inside fat_area
    std::span<uint8_t> fat;              // the FAT inside fat_area
    int16_t cluster_size = 0;            // bytes per cluster
    int16_t cluster_base = 0;            // clusters before CP/M block dir_blocks
    int left_off = 0;  // CP/M files and labels that found no room in the root directory
    int nul_named = 0; // CP/M files and labels left off because their name begins with 0x00
};

// Lays the DOS system area of the format's DOS shape over a finished disc: boot record,
// two FAT copies and the root directory, written into the reserved tracks.
int dos_overlay(const output_format& format, out_disc& disc, dos_state& dos);

// Stores the low 12 bits of value as FAT entry `cluster`. False, and nothing stored, for a
// cluster whose entry lies outside the FAT.
bool fat12_set(std::span<uint8_t> fat, int cluster, int value);

// Fills a zeroed DOS slot from the CP/M directory label.
void dos_label_entry(const uint8_t* label, uint8_t* slot);
// Fills a DOS slot from a file's first CP/M entry and enters its cluster chain in the FAT.
void dos_file_entry(const out_disc& disc, dos_state& dos, const uint8_t* entry, uint8_t* slot);
// The first of the clusters that lie on CP/M block `block`.
int dos_block_cluster(const out_disc& disc, const dos_state& dos, int block);
// The cluster that holds byte `offset` of the file, or no_cluster.
uint16_t dos_cluster_of(const out_disc& disc, const dos_state& dos, int user, const uint8_t* key,
                        uint32_t offset);
// CP/M datestamp to DOS time word then date word, little-endian. A stamp without a date
// (day 0) or dated before 1980, where DOS dates begin, gives zeros.
void stamp_to_dos(const uint8_t* stamp, uint8_t* out);
inline int bcd_decode(uint8_t b) {
    return (b / 16) * 10 + (b & 0x0F);
}

} // namespace quarneld
