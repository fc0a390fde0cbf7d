// SPDX-License-Identifier: GPL-3.0-or-later
// The source disc reader: the fixed source layout and its skew, opening the source, the
// source directory, a source file as a byte stream, and the layout check. It reads the source
// disc only; what a conversion makes of its entries is the copy's (copy/copy.h).
#pragma once

#include "common/cpm_entry.h"
#include "common/libdsk.h"
#include "common/sector_io.h"

#include <array>
#include <cstdint>
#include <span>

namespace quarneld {

// ---------------------------------------------------------------------------------------
// Layout: 40 cylinders, one head, sixteen 256-byte sectors numbered from 0; 1K blocks that
// start at the directory track. The default layout has its directory on track 4 with a
// skew of 7, the CP/M layout on track 2 with a skew of 5.

extern const DSK_GEOMETRY src_geometry;

inline constexpr int src_sectors = 16;
inline constexpr int src_sector_size = 256;
inline constexpr int src_block_sectors = 4;
inline constexpr int src_block_size = src_block_sectors * src_sector_size;
inline constexpr int src_dir_entries = 128;
inline constexpr int src_track_bytes = src_sectors * src_sector_size;
inline constexpr int src_blocks_per_extent = 16;
inline constexpr int src_max_user = 15; // user numbers of files: 0 to 15

using skew_map = std::array<uint16_t, src_sectors>;

// Physical sector of each sector index: (7 * i) mod 16, or (5 * i) mod 16 with `cpm`.
skew_map make_skew_table(bool cpm);

// The open source disc: the run-wide source state.
struct src_disc {
    bool cpm = false; // CP/M layout
    skew_map skew_table{};
    dsk_handle src_drv;
    std::array<uint8_t, src_track_bytes> src_dir{};
    // Scratch memory of every sector read; it changes nothing a reader of the disc sees.
    mutable sector_buffer sector_buf;
};

// Entry i (0 to src_dir_entries - 1) of a directory track.
inline const uint8_t* src_dir_entry(std::span<const uint8_t, src_track_bytes> dir, int i) {
    return dir.data() + entry_size * static_cast<std::size_t>(i);
}

// Sets the layout and its skew table together.
void src_set_layout(src_disc& src, bool cpm);

// Opens the source image in that layout and loads its directory: the refusals of sources
// that cannot be disc images (see below), then dsk_open with the type and compression (null:
// detected), then src_read_dir. On failure the image is closed again.
int src_open_disc(src_disc& src, const char* path, const char* itype, const char* icomp, bool cpm);

int src_dir_track(const src_disc& src);
int src_block_base(const src_disc& src); // logical sector where block 0 begins

// Reads the sixteen sectors of cylinder `track` into buf, sector index 0 first, through
// `skew` (the disc's own table unless another layout's is wanted).
int src_read_track(const src_disc& src, int track, std::span<uint8_t, src_track_bytes> buf);
int src_read_track(const src_disc& src, int track, const skew_map& skew,
                   std::span<uint8_t, src_track_bytes> buf);
// Loads the directory track into src_dir.
int src_read_dir(src_disc& src);
// Reads 1K block b; blocks past the end of the disc give DSK_ERR_BADPARM unread.
int src_read_block(const src_disc& src, uint16_t block, std::span<uint8_t, src_block_size> buf);

// ---------------------------------------------------------------------------------------
// A source file as a byte stream. The caller owns the record; it allocates nothing.

inline constexpr std::size_t src_file_key_len = 12; // user, name and type

struct src_file {
    std::array<uint8_t, entry_size> cur_entry{}; // entry of the extent in extent_buf
    uint32_t file_length = 0;                    // length recorded in the directory
    uint32_t deliver_length = 0; // bytes the stream will hand out (the chain may end sooner)
    uint32_t file_pos = 0;       // bytes handed out so far
    uint16_t buf_pos = 0;        // next byte in extent_buf
    std::array<uint8_t, extent_bytes> extent_buf; // filled by src_read_extent
};

// Opens the stream on a file's first directory entry (32 bytes of src_dir).
int src_open(const src_disc& src, src_file& file, const uint8_t* first_entry);
int src_read_extent(const src_disc& src, src_file& file);
// Stores the next byte (0-255) in c, or -1 at the end of the file.
int src_getc(const src_disc& src, src_file& file, int& c);
// Hands out, as src_getc would one by one, the following bytes up to the end of the current
// extent or of the file, as a view into extent_buf; an empty run at the end of the file.
int src_next_run(const src_disc& src, src_file& file, std::span<const uint8_t>& run);
int src_close(src_file& file);

// ---------------------------------------------------------------------------------------
// The layout check: which layout a source disc's files are in. A directory entry is a
// plausible file entry of a layout when its user byte is at most 15, its name and type bytes
// (bit 7 cleared) are printable ASCII with a name that does not start with a blank, EX is at
// most 31, RC at most 128 and every block byte is 0 or a data block of that layout.

// The directory track and the number of blocks (the directory's four included) of a layout.
int src_layout_dir_track(bool cpm);
int src_layout_blocks(bool cpm);

bool src_plausible_entry(const uint8_t* entry, bool cpm);
// The files of a directory track for a layout: its plausible file entries whose EX is 0.
int src_count_files(std::span<const uint8_t, src_track_bytes> dir, bool cpm);
// Reads the directory track of a layout (`cpm` or not) from the open source, through that
// layout's skew, whatever layout the source was opened with.
int src_read_layout_dir(const src_disc& src, bool cpm, std::span<uint8_t, src_track_bytes> buf);
// When the loaded directory holds no file, the files the other layout's directory holds;
// else 0. A failing read of the other track gives 0.
int src_other_layout_files(const src_disc& src);

} // namespace quarneld
