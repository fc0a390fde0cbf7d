// SPDX-License-Identifier: GPL-3.0-or-later
// The CPCEMU DSK and extended DSK (EDSK) image files, as far as the container fuzzer and the
// damaged-image fixtures need them: a 256-byte disc information block, then per track a
// 256-byte track information block followed by the track's sectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace cpcemu {

inline constexpr std::string_view dsk_signature = "MV - CPC";
inline constexpr std::string_view edsk_signature = "EXTENDED";

inline constexpr std::size_t info_block = 256;
// The whole signature of an EDSK file; the name of the program that wrote it follows.
inline constexpr std::string_view edsk_disc_signature = "EXTENDED CPC DSK File\r\nDisk-Info\r\n";
static_assert(edsk_disc_signature.starts_with(edsk_signature));
inline constexpr std::size_t disc_creator_at = 0x22;
inline constexpr std::size_t disc_creator_len = 14;
inline constexpr std::size_t disc_tracks_at = 0x30;
inline constexpr std::size_t disc_sides_at = 0x31;
inline constexpr std::size_t dsk_track_size_at = 0x32;   // DSK: one size for every track, 16 bits
inline constexpr std::size_t edsk_track_sizes_at = 0x34; // EDSK: per track, in 256-byte units
inline constexpr std::size_t edsk_size_unit = 256;
inline constexpr std::size_t edsk_max_tracks = info_block - edsk_track_sizes_at;

inline constexpr std::string_view track_signature = "Track-Info";
inline constexpr std::string_view track_full_signature = "Track-Info\r\n";
static_assert(track_full_signature.starts_with(track_signature));
inline constexpr std::size_t track_cylinder_at = 0x10;
inline constexpr std::size_t track_head_at = 0x11;
inline constexpr std::size_t track_size_code_at = 0x14; // sector size 128 << code
inline constexpr std::size_t track_sectors_at = 0x15;
inline constexpr std::size_t track_gap3_at = 0x16;
inline constexpr std::size_t track_filler_at = 0x17;
inline constexpr std::size_t sector_info_at = 0x18; // eight bytes a sector: C H R N ST1 ST2 length
inline constexpr std::size_t sector_info_size = 8;
inline constexpr std::size_t sector_info_c = 0; // the sector's ID: cylinder, head, sector, size
inline constexpr std::size_t sector_info_h = 1;
inline constexpr std::size_t sector_info_r = 2;
inline constexpr std::size_t sector_info_n = 3;
inline constexpr std::size_t sector_info_st1 = 4; // the controller's status bytes of the read
inline constexpr std::size_t sector_info_st2 = 5;
inline constexpr std::size_t sector_info_length = 6; // EDSK: the sector's stored length, 16 bits
inline constexpr std::size_t max_sectors = (info_block - sector_info_at) / sector_info_size; // 29

// Status bits of a read as an EDSK file records them (the uPD765's ST1 and ST2).
inline constexpr uint8_t st1_missing_address_mark = 0x01; // MA: no ID address mark
inline constexpr uint8_t st1_data_error = 0x20;           // DE: CRC error
inline constexpr uint8_t st2_missing_data_mark = 0x01;    // MD: no data address mark
inline constexpr uint8_t st2_data_error = 0x20;           // DD: CRC error in the data field

// Whether the file is a DSK or EDSK file whose every track is where the disc information
// block puts it, inside the file, with a track information block whose sectors (at most 29,
// each of a size code of at most 7) fit within the track. LibDsk 1.5.9 loads a DSK or EDSK
// file that is not so with reads past its own buffers. A file of neither kind gives false.
bool inconsistent(std::span<const uint8_t> file);

} // namespace cpcemu
