// SPDX-License-Identifier: GPL-3.0-or-later
// The ImageDisk (IMD) image file, as far as the damaged-image fixtures need it: a text header
// ended by 0x1A, then per track a five-byte track header, the sector numbering map and one
// record per sector, each a type byte followed by the sector's data when the type has any.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace imd {

// The header line begins with "IMD "; a comment may follow it up to the end mark.
inline constexpr std::string_view signature = "IMD ";
inline constexpr uint8_t comment_end = 0x1A;

// The track header.
inline constexpr std::size_t track_mode_at = 0; // data rate and recording mode
inline constexpr std::size_t track_cylinder_at = 1;
inline constexpr std::size_t track_head_at = 2; // bits 6 and 7 flag optional maps (unused here)
inline constexpr std::size_t track_sectors_at = 3;
inline constexpr std::size_t track_size_code_at = 4; // sector size 128 << code
inline constexpr std::size_t track_header_size = 5;

// The mode byte LibDsk writes for the source geometry (RATE_SD, MFM).
inline constexpr uint8_t mode_source = 0x04;

// Sector record types.
inline constexpr uint8_t record_unavailable = 0x00; // could not be read: no data follows
inline constexpr uint8_t record_normal = 0x01;      // the sector's bytes follow
inline constexpr uint8_t record_data_error = 0x05;  // read with a data error: the bytes follow

} // namespace imd
