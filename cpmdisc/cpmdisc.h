// SPDX-License-Identifier: GPL-3.0-or-later
// The output disc writer: creates a PCW / +3DOS CP/M disc image, keeps its directory in
// memory, writes files block by block with CP/M 3 datestamps and a directory label, and
// writes the directory when the disc is closed.
#pragma once

#include "common/cpm_entry.h"
#include "common/libdsk.h"

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <span>

namespace quarneld {

// ---------------------------------------------------------------------------------------
// Disc specification: the 10-byte PCW / +3DOS disc specification, which is also the start
// of the output boot sector.

using disc_spec = std::array<uint8_t, 10>;

namespace spec_at {
inline constexpr std::size_t format = 0;
inline constexpr std::size_t sidedness = 1; // bits 0-1: 0 one side, 1 alternate, 2 out and back
inline constexpr std::size_t cylinders = 2;
inline constexpr std::size_t sectors = 3;
inline constexpr std::size_t sector_shift = 4; // sector size = 128 << shift
inline constexpr std::size_t reserved_tracks = 5;
inline constexpr std::size_t block_shift = 6; // block size = 128 << shift
inline constexpr std::size_t dir_blocks = 7;
inline constexpr std::size_t rw_gap = 8;
inline constexpr std::size_t format_gap = 9;
} // namespace spec_at

// The disc's shape (sides, sectors per track, sectors in all), read from its 10-byte disc record.
inline constexpr uint8_t spec_sides_mask = 0x03; // sidedness bits 0-1: 0 means one side
constexpr int spec_sides(const disc_spec& spec) {
    return (spec[spec_at::sidedness] & spec_sides_mask) != 0 ? 2 : 1;
}
constexpr int spec_sectors(const disc_spec& spec) {
    return spec[spec_at::sectors];
}
constexpr int spec_total_sectors(const disc_spec& spec) {
    return spec[spec_at::cylinders] * spec_sides(spec) * spec_sectors(spec);
}

// 180K disc with a six-block (192-entry) directory; datestamps on.
inline constexpr disc_spec spec_default{0, 0, 40, 9, 2, 1, 3, 6, 42, 82};
// Standard 180K +3 disc, two-block directory; datestamps off.
inline constexpr disc_spec spec_180k{0, 0, 40, 9, 2, 1, 3, 2, 42, 82};
// 720K double-sided disc with 2K blocks; datestamps on.
inline constexpr disc_spec spec_720k{3, 0x81, 80, 9, 2, 2, 4, 4, 42, 82};

// ---------------------------------------------------------------------------------------
// The output formats: everything that differs between the three discs, in one table.

// The DOS FAT12 filesystem that can be laid over a disc: the BIOS parameter block values of
// its own. Sectors per track and heads are the disc's, from its specification.
struct dos_shape {
    int sectors_per_cluster;
    int root_entries;
    int total_sectors;
    uint8_t media;
    int sectors_per_fat;
};

struct output_format {
    int size;              // the size setting that selects it: 0 (none given), 180 or 720
    const disc_spec* spec; // its disc specification
    bool stamps;           // datestamps and the directory label
    const dos_shape* dos;  // the DOS filesystem it can carry, or null
    const char* cpmtools;  // the name of its cpmtools disc definition in share/diskdefs
};

inline constexpr dos_shape dos_shape_180k{1, 64, 360, 0xFC, 2};
inline constexpr dos_shape dos_shape_720k{2, 112, 1440, 0xF9, 3};

inline constexpr std::array<output_format, 3> output_formats{{
    {0, &spec_default, true, nullptr, "quarneld-default"},
    {180, &spec_180k, false, &dos_shape_180k, "quarneld-180"},
    {720, &spec_720k, true, &dos_shape_720k, "quarneld-720"},
}};

// A DOS shape covers exactly the sectors of the disc it is laid over.
constexpr bool dos_shapes_fit_their_discs() {
    for (const output_format& f : output_formats) {
        if (f.dos != nullptr && f.dos->total_sectors != spec_total_sectors(*f.spec)) {
            return false;
        }
    }
    return true;
}
#if QUARNELD_CONSTEXPR_ADDRESSES
static_assert(dos_shapes_fit_their_discs(), "a DOS shape does not cover its disc");
#endif

// The format of a size setting (0, 180 or 720); any other size gives the default disc.
constexpr const output_format& format_for_size(int size) {
    for (const output_format& f : output_formats) {
        if (f.size == size) {
            return f;
        }
    }
    return output_formats[0];
}

// ---------------------------------------------------------------------------------------
// CP/M directory entries: the layout is common/cpm_entry.h; what the output disc keeps in them.

inline constexpr uint8_t user_free = user_unused;
inline constexpr uint8_t user_label = 0x20;
inline constexpr uint8_t user_sfcb = 0x21;

// Directory label.
namespace label_at {
inline constexpr std::size_t flags = 12;
inline constexpr std::size_t create_stamp = 24;
inline constexpr std::size_t update_stamp = 28;
} // namespace label_at
// Label exists (bit 0), create stamps recorded (bit 4), update stamps recorded (bit 5).
inline constexpr uint8_t label_flags = 0x31;

// SFCB: entry 4k+3 holds a 10-byte slot for each of the three entries before it.
inline constexpr std::size_t sfcb_slot_base = 1;
inline constexpr std::size_t sfcb_slot_len = 10;
namespace slot_at {
inline constexpr std::size_t create_stamp = 0;
inline constexpr std::size_t update_stamp = 4;
} // namespace slot_at

// The SFCB entry index that carries the datestamps of entry n.
inline int sfcb_index(int n) {
    return n | 3;
}
// Offset of entry n's slot inside its SFCB.
inline std::size_t sfcb_slot_offset(int n) {
    return sfcb_slot_base + sfcb_slot_len * (n & 3);
}

inline constexpr int max_file_user = max_user;

// ---------------------------------------------------------------------------------------
// CP/M datestamp: day number (day 1 = 1 January 1978, 0 = no date) low byte first, then
// hour and minute in packed BCD.

inline constexpr std::size_t stamp_len = 4;
using cpm_stamp = std::array<uint8_t, stamp_len>;

// Where "now" comes from. Normally the local clock; with SOURCE_DATE_EPOCH a fixed moment,
// broken down in UTC, so that two runs give identical images.
struct stamp_clock {
    bool fixed = false;
    std::time_t epoch = 0;
};

// What SOURCE_DATE_EPOCH's text is: decimal seconds since 1970-01-01 UTC up to the last
// moment a datestamp holds; a whole number of seconds after it; anything else (signs,
// blanks, an empty text).
enum class epoch_text { moment, too_late, not_a_number };

// The last moment a datestamp holds: 2099-12-31 23:59:59 UTC, the end of the years whose
// day numbers the datestamp arithmetic gets exactly.
inline constexpr long long latest_epoch = 4102444799LL;

// Reads SOURCE_DATE_EPOCH's text; the clock is fixed at that moment only when it is one.
epoch_text parse_source_date_epoch(const char* text, stamp_clock& clock);

// Packed BCD of 0-99.
inline uint8_t bcd_encode(int v) {
    return static_cast<uint8_t>((v / 10) * 16 + v % 10);
}

// The datestamp of a broken-down time: year counted from 1900, day of the year from 0.
// Years before 1978 get day number 0 and keep the hour and minute.
cpm_stamp cpm_stamp_from_time(int year, int yday, int hour, int minute);

// The datestamp of the clock's current moment, written into 4 bytes. All zero when the
// time cannot be broken down.
void cpm_stamp_now(uint8_t* stamp, const stamp_clock& clock);

// ---------------------------------------------------------------------------------------
// The output disc.

// The CP/M parameters that follow from a disc specification and the geometry that
// dg_pcwgeom gives for it.
struct cpm_layout {
    int16_t block_size = 0;
    int16_t dsm = 0; // highest block number
    uint16_t tracks = 0;
    int16_t reserved_tracks = 0;
    int16_t dir_entries = 0;
    int16_t dir_blocks = 0;
    int16_t exm = 0; // extent mask
};
cpm_layout cpm_layout_of(const disc_spec& spec, const DSK_GEOMETRY& geom);

// ---------------------------------------------------------------------------------------
// Where the output disc's sectors go: an image behind a small table of operations (as
// e2fsprogs' io_manager and FluxEngine's sector interface), chosen when the disc is created.
// LibDsk's image file is the program's; an image in memory, every logical sector in order, is
// the disc of the tests that look only at its bytes, made without any image file.
// Function pointers rather than virtual functions, so that no sanitizer's type check of a
// polymorphic object needs a descriptor when the process has none left.

struct disc_request;
struct disc_image_ops;

struct disc_image {
    const disc_image_ops* ops = nullptr;
    dsk_handle drv;              // LibDsk's image file
    std::span<uint8_t> memory{}; // the image in memory: every logical sector, in order
};

struct disc_image_ops {
    // Makes the empty image, before any track is formatted.
    int (*create)(disc_image& image, const disc_request& request, const DSK_GEOMETRY& geom);
    // Formats one logical track, every sector filled with `filler`.
    int (*format_track)(disc_image& image, DSK_GEOMETRY& geom, int track, uint8_t filler);
    // Writes `data` (whole sectors) from logical sector `first` on, one sector at a time; the
    // first failure is returned and the later sectors are not written.
    int (*write)(disc_image& image, const DSK_GEOMETRY& geom, uint32_t first,
                 std::span<const uint8_t> data);
    // Completes and closes the image.
    int (*close)(disc_image& image);
};

// LibDsk's image file: dsk_creat of the request's path, type and compression, one dsk_alform
// per track, one dsk_lwrite per sector (through sector_write), dsk_close.
int libdsk_image_create(disc_image& image, const disc_request& request, const DSK_GEOMETRY& geom);
int libdsk_image_format(disc_image& image, DSK_GEOMETRY& geom, int track, uint8_t filler);
int libdsk_image_write(disc_image& image, const DSK_GEOMETRY& geom, uint32_t first,
                       std::span<const uint8_t> data);
int libdsk_image_close(disc_image& image);
inline constexpr disc_image_ops libdsk_image_ops{libdsk_image_create, libdsk_image_format,
                                                 libdsk_image_write, libdsk_image_close};

// The image in memory: the request's `memory`, which the caller owns and reads after the
// close. DSK_ERR_BADPTR when it cannot hold every sector of the disc; DSK_ERR_NOADDR for a
// sector past its end.
int memory_image_create(disc_image& image, const disc_request& request, const DSK_GEOMETRY& geom);
int memory_image_format(disc_image& image, DSK_GEOMETRY& geom, int track, uint8_t filler);
int memory_image_write(disc_image& image, const DSK_GEOMETRY& geom, uint32_t first,
                       std::span<const uint8_t> data);
int memory_image_close(disc_image& image);
inline constexpr disc_image_ops memory_image_ops{memory_image_create, memory_image_format,
                                                 memory_image_write, memory_image_close};

struct out_disc {
    disc_image image;                // where its sectors go
    DSK_GEOMETRY geom{};             // from dg_pcwgeom
    cpm_layout layout;               // from the specification and geom
    std::unique_ptr<uint8_t[]> boot; // boot sector followed by the directory
    uint8_t* dir = nullptr;          // dir_entries * 32 bytes inside boot
    int16_t next_block = 0;          // next block to give to a file
    int16_t stamps = 0;              // datestamps and label on
    stamp_clock clock;
};

// What a new output disc is to be, and where its sectors go.
struct disc_request {
    const disc_image_ops* image = &libdsk_image_ops;
    const char* path = nullptr;     // LibDsk's image: the file it creates
    const char* type = "dsk";       // LibDsk's image type
    const char* compress = nullptr; // LibDsk's compression, or null for none
    std::span<uint8_t> memory{};    // the image in memory: cpm_image_bytes of `spec`
    const disc_spec* spec = nullptr;
    bool stamps = false; // datestamps and the directory label
    stamp_clock clock;   // where the datestamps' "now" comes from
};

// Creates, formats and writes the boot sector of a new output image. The record is stored
// through `result` before anything can fail, and stays with the caller whatever happens.
int cpm_create_disc(std::unique_ptr<out_disc>* result, const disc_request& request);

// The bytes of a whole image of that specification (every sector of every track); 0 when
// LibDsk rejects the specification.
std::size_t cpm_image_bytes(const disc_spec& spec);

// Writes `data` (whole sectors) from logical sector `first` on, through the disc's image.
int cpm_write_sectors(out_disc& disc, uint32_t first, std::span<const uint8_t> data);

// The boot sector as the disc holds it in memory (one sector), for a system area laid over
// the disc (the DOS boot record); cpm_write_boot writes it to logical sector 0.
std::span<uint8_t> cpm_boot_sector(out_disc& disc);
int cpm_write_boot(out_disc& disc);

// Writes the directory, closes the image and frees the record. Gives the first failure.
int cpm_close_disc(std::unique_ptr<out_disc> disc);

// Writes the in-memory directory to blocks 0 .. dir_blocks - 1.
int cpm_write_dir(out_disc& disc);

// First logical sector of a CP/M block.
uint32_t cpm_block_lsect(const out_disc& disc, uint16_t block);

// ---------------------------------------------------------------------------------------
// Directory searches and queries. Entries never move, so a returned pointer stays valid
// until close.

// Whether two 11-byte names and types are the same file name: compared in their low 7 bits,
// since bit 7 of each byte is an attribute.
bool cpm_same_name(const uint8_t* a, const uint8_t* b);

uint8_t* cpm_find_free(out_disc& disc);
// The first entry of that user, name (low 7 bits compared) and entry number, or null.
uint8_t* cpm_find_entry(out_disc& disc, int user, const uint8_t* name, int entry_no);
const uint8_t* cpm_find_entry(const out_disc& disc, int user, const uint8_t* name, int entry_no);
int cpm_exists(out_disc& disc, int user, const uint8_t* name);

// Entry i of the directory.
uint8_t* cpm_dir_entry(out_disc& disc, int i);
const uint8_t* cpm_dir_entry(const out_disc& disc, int i);
int cpm_entry_index(const out_disc& disc, const uint8_t* entry);
// The entry's number within its file, (EX + 32 * S2) / (exm + 1).
int cpm_entry_number(const out_disc& disc, const uint8_t* entry);
// A file entry (user 0-15) that is its file's first.
bool cpm_is_first_entry(const out_disc& disc, const uint8_t* entry);

// AL slots: 16 of one byte on a disc of at most 256 blocks, else 8 of two, low byte first.
int cpm_al_slots(const out_disc& disc);
uint16_t cpm_al_block(const out_disc& disc, const uint8_t* entry, int slot);
void cpm_set_al_block(const out_disc& disc, uint8_t* entry, int slot, uint16_t block);

// A file's exact length in bytes, from its directory entries: the records of every entry,
// less the unused bytes of the last record that S1 of the file's last entry counts.
uint32_t cpm_file_length(const out_disc& disc, int user, const uint8_t* key);

// Sets every entry of that file back to a free entry (32 bytes of 0xE5) and, on a disc with
// datestamps, each of their datestamp slots back to zeros. Its blocks are not given back.
void cpm_forget_file(out_disc& disc, int user, const uint8_t* name);

// ---------------------------------------------------------------------------------------
// Writing files.

struct out_file {
    out_disc* disc = nullptr;
    int16_t pending = 0;           // bytes in block_buf
    uint8_t* entry = nullptr;      // entry receiving the next block
    uint8_t* stamp_slot = nullptr; // the file's SFCB slot, or null
    std::unique_ptr<uint8_t[]> block_buf;
};

// Creates a file of that user and name (stored as given, bit 7 included). On success the
// new file is stored in *result; otherwise *result is null and nothing is created.
int cpm_open_write(out_disc& disc, std::unique_ptr<out_file>* result, int user,
                   const uint8_t* name);
// Appends bytes to the file's current block, writing each block out when it is full and more
// bytes follow.
int cpm_write(out_file& file, std::span<const uint8_t> data);
int cpm_flush_pending(out_file& file);
int cpm_flush_block(out_file& file, const uint8_t* data, int count);
// Writes what is pending and releases the file, whatever the write gives.
int cpm_close_file(std::unique_ptr<out_file> file);

// Takes a directory entry for the disc label (only when the disc keeps datestamps).
int cpm_make_label(out_disc& disc, const uint8_t* name);

} // namespace quarneld
