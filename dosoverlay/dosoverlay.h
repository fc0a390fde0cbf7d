// The DOS overlay: makes a finished 180K or 720K output disc readable as a DOS FAT12 disc
// too. It writes a DOS boot record, two FAT copies and a root directory into the CP/M
// reserved tracks; every DOS cluster chain runs over the CP/M blocks that hold the file.
#pragma once

#include "cpmdisc/cpmdisc.h"

#include <cstdint>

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

inline constexpr uint16_t fat12_end = 0xFFF;
// dos_cluster_of's answer for an offset that no directory entry covers.
inline constexpr uint16_t no_cluster = 4095;

// Lays the DOS system area over a finished disc of `size` 180 or 720.
int dos_overlay(int size, out_disc& disc);

// Stores the low 12 bits of value as FAT entry `cluster` of the in-memory FAT.
void fat12_set(out_disc& disc, int cluster, int value);

// Fills a zeroed DOS slot from the CP/M directory label.
void dos_label_entry(const uint8_t* label, uint8_t* slot);
// Fills a DOS slot from a file's first CP/M entry and enters its cluster chain in the FAT.
void dos_file_entry(out_disc& disc, const uint8_t* entry, uint8_t* slot);
// A file's exact length in bytes, from its CP/M directory entries.
uint32_t cpm_file_length(out_disc& disc, int user, const uint8_t* key);
// The cluster that holds byte `offset` of the file, or no_cluster.
uint16_t dos_cluster_of(out_disc& disc, int user, const uint8_t* key, uint32_t offset);
// CP/M datestamp to DOS time word then date word, little-endian; day 0 gives zeros.
void stamp_to_dos(const uint8_t* stamp, uint8_t* out);
inline int bcd_decode(uint8_t b) {
    return (b / 16) * 10 + (b & 0x0F);
}

} // namespace quarneld
