// SPDX-License-Identifier: GPL-3.0-or-later
// Builds source-format floppy images for tests and demos.
//
// A source disc is 40 cylinders x 1 head x 16 sectors of 256 bytes (163840 bytes), physical
// sectors numbered from 0. Its CP/M-style filing system comes in two layouts:
//
//   layout::standard  directory on cylinder 4, skew 7, block 0 at logical sector 64, 144 blocks
//   layout::cpm       directory on cylinder 2, skew 5, block 0 at logical sector 32, 152 blocks
//
// Logical sector L is sector index L % 16 on cylinder L / 16, and sector index i of a track is
// physical sector (skew * i) % 16. A block is 1024 bytes, four consecutive logical sectors;
// blocks 0-3 are the directory track (128 entries of 32 bytes). Everything this library does
// not write reads as 0xE5, like a freshly formatted disc.
//
// This builder works out sector placement by itself, from the layout facts above, so that a
// placement mistake in the converter's reader cannot hide behind the same mistake here.
//
// Functions return 0 or an index on success and a negative fixture_err on failure;
// write_image returns LibDsk's dsk_err_t.
#pragma once

#include <cstddef> // libdsk.h uses size_t without including <stddef.h>

#include <libdsk.h>

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace srcfixture {

enum class layout { standard, cpm };

// Disc shape.
inline constexpr int cylinders = 40;
inline constexpr int sectors_per_track = 16;
inline constexpr int sector_size = 256;
inline constexpr int image_size = cylinders * sectors_per_track * sector_size; // 163840
inline constexpr int block_size = 1024;
inline constexpr int sectors_per_block = block_size / sector_size;
inline constexpr int dir_entries = 128;
inline constexpr int entry_size = 32;
inline constexpr int dir_size = dir_entries * entry_size; // one whole track
inline constexpr int dir_blocks = dir_size / block_size;  // blocks 0-3
inline constexpr uint8_t filler = 0xE5;

// Directory entry fields (byte offsets within a 32-byte entry).
inline constexpr std::size_t ent_user = 0;
inline constexpr std::size_t ent_name = 1; // 8 name bytes then 3 type bytes
inline constexpr std::size_t name_len = 11;
inline constexpr std::size_t ent_ex = 12;
inline constexpr std::size_t ent_s1 = 13; // bytes used in the last record, 0 = full
inline constexpr std::size_t ent_s2 = 14;
inline constexpr std::size_t ent_rc = 15;
inline constexpr std::size_t ent_al = 16; // sixteen 1-byte block numbers, 0 = empty slot
inline constexpr std::size_t al_slots = 16;

inline constexpr uint8_t user_free = 0xE5;
inline constexpr uint8_t user_label = 0xFF;
inline constexpr int record_size = 128;
inline constexpr int records_per_extent = 128;
inline constexpr int extent_size = record_size * records_per_extent; // 16 KiB, one entry

using entry_bytes = std::array<uint8_t, entry_size>;
using name_bytes = std::array<uint8_t, name_len>;
using block_list = std::array<uint8_t, al_slots>;
using block_bytes = std::array<uint8_t, block_size>;
using sector_bytes = std::array<uint8_t, sector_size>;

// Where a layout keeps things.
struct layout_facts {
    int dir_cylinder;
    int skew;
    int block0_sector; // logical sector where block 0 (the directory) begins
    int block_count;   // blocks 0 .. block_count-1 exist
};

constexpr layout_facts facts(layout lay) {
    return lay == layout::standard ? layout_facts{4, 7, 64, 144} : layout_facts{2, 5, 32, 152};
}

enum fixture_err : int {
    err_dir_full = -1,  // no free directory entry left
    err_disc_full = -2, // not enough free blocks
    err_bad_name = -3,  // name longer than 8 or type longer than 3
    err_bad_index = -4, // entry, block, cylinder or sector number out of range
    err_too_long = -5,  // more bytes than the block or sector holds
};

// Text for a fixture_err.
const char* describe(int err);

// A disc being assembled in memory. dir is the directory track in sector-index order; blocks
// holds file blocks (numbers >= dir_blocks); sectors holds whole-sector overrides keyed by
// (cylinder, physical sector), written last so they win over everything else.
struct disc {
    layout lay = layout::standard;
    std::array<uint8_t, dir_size> dir{};
    std::map<int, block_bytes> blocks;
    std::map<std::pair<int, int>, sector_bytes> sectors;
    int next_block = dir_blocks; // add_file searches for free blocks from here
};

// An empty formatted disc: directory all 0xE5, no blocks in use.
disc make_disc(layout lay);

// The DSK_GEOMETRY used with every LibDsk call on a source disc.
DSK_GEOMETRY geometry();

// 11 name bytes: name8 and type3 space-padded; longer parts are cut to 8 and 3 bytes.
name_bytes name11(std::string_view name8, std::string_view type3);

// One raw directory entry. Bytes not named here are zero.
entry_bytes make_entry(uint8_t user, const name_bytes& name, uint8_t ex, uint8_t s1, uint8_t rc,
                       const block_list& al, uint8_t s2 = 0);

// Puts an entry into directory slot index (0..127). Returns 0 or err_bad_index.
int set_entry(disc& d, int index, const entry_bytes& e);

// Copies an entry out of the directory (index must be 0..127).
entry_bytes get_entry(const disc& d, int index);

// Adds a file: its data goes into the next free blocks from d.next_block (the last block padded
// with 0xE5) and its entries into the first free directory slots, EX 0, 1, 2, ... S2 0.
// Returns the index of the first entry, or a negative fixture_err with the disc unchanged.
// The string form rejects a name over 8 or a type over 3 bytes (err_bad_name); the raw form
// takes any 11 bytes, so attribute bits and wildcard characters can be tested.
int add_file(disc& d, uint8_t user, std::string_view name8, std::string_view type3,
             std::span<const uint8_t> data);
int add_file(disc& d, uint8_t user, const name_bytes& name, std::span<const uint8_t> data);

// Adds a disc label (user 0xFF, byte 16 zero) in the first free slot. The string form takes up
// to 11 characters, space-padded. Returns the entry index or a negative fixture_err.
int set_label(disc& d, std::string_view name);
int set_label(disc& d, const name_bytes& name);

// Raw contents of a file block (dir_blocks .. block_count-1), padded with 0xE5. add_file skips
// blocks set this way. Returns 0 or a negative fixture_err.
int set_block(disc& d, int block, std::span<const uint8_t> data);

// Raw contents of one physical sector (any cylinder, physical sector 0..15), padded with 0xE5,
// overriding whatever else would be written there. Returns 0 or a negative fixture_err.
int set_sector(disc& d, int cylinder, int phys_sector, std::span<const uint8_t> data);

// n reproducible pseudo-random bytes; different seeds give different streams.
std::vector<uint8_t> pattern(std::size_t n, uint32_t seed);

// Where a sector lies on the disc: cylinder (head 0) and physical sector number.
struct place {
    int cylinder = 0;
    int sector = 0;
    bool operator==(const place&) const = default;
};

// The k-th sector (0-3) of block b, and sector index i (0-15) of the directory track.
place block_place(layout lay, int block, int k);
place dir_place(layout lay, int index);

// The whole disc as it is written, in physical order: the sector at (cylinder, physical
// sector) is the sector_size bytes at (cylinder * sectors_per_track + sector) * sector_size.
std::vector<uint8_t> physical_image(const disc& d);
// The sector at p in such an image.
std::span<const uint8_t> image_sector(std::span<const uint8_t> img, place p);

// Writes the disc as a LibDsk image of the given type ("raw", "dsk", "edsk", ...) and
// compression (nullptr for none, "gz", ...): every track formatted with 0xE5, then every
// sector written. Returns the first LibDsk error, or dsk_close's result.
dsk_err_t write_image(const disc& d, const std::string& path, const char* type = "dsk",
                      const char* comp = nullptr);

} // namespace srcfixture
