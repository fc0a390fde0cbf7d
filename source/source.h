// SPDX-License-Identifier: GPL-3.0-or-later
// The source disc reader: the fixed source layout and its skew, opening the source, the
// source directory, a source file as a byte stream, and the layout check. It reads the source
// disc only. What each directory entry is (src_role) is decided here; what a conversion makes
// of a file is the copy's (copy/copy.h).
#pragma once

#include "common/cpm_entry.h"
#include "common/digest.h"
#include "common/libdsk.h"
#include "common/options.h"
#include "common/sector_io.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace quarneld {

// ---------------------------------------------------------------------------------------
// Layout: 40 cylinders, one head, sixteen 256-byte sectors numbered from 0; 1K blocks that
// start at the directory track. The default layout has its directory on track 4 with a
// skew of 7, the CP/M layout on track 2 with a skew of 5.

extern const DSK_GEOMETRY src_geometry;

inline constexpr int src_cylinders = 40;
inline constexpr int src_sectors = 16;
inline constexpr int src_sector_size = 256;
inline constexpr int src_block_sectors = 4;
inline constexpr int src_block_size = src_block_sectors * src_sector_size;
inline constexpr int src_dir_entries = 128;
inline constexpr int src_dir_blocks = 4; // blocks 0 to 3 are the directory track
inline constexpr int src_track_bytes = src_sectors * src_sector_size;
inline constexpr int src_blocks_per_extent = 16;
inline constexpr int src_max_user = max_user;         // user numbers of files: 0 to 15
inline constexpr uint8_t src_user_free = user_unused; // user byte of an unused entry
inline constexpr uint8_t src_user_label = 0xFF;       // user byte of a disc label

// What a source directory entry is, by its user byte (and for a label its first block byte,
// for a file's entry its EX): the one rule that the walk and the layout check both take.
enum class src_entry_role {
    free,         // user byte 0xE5
    label,        // user byte 0xFF, first block byte 0: becomes the output label
    odd_label,    // user byte 0xFF with a first block byte: "Skipped label"
    file,         // user 0-15, EX 0: the first entry of a file, which is copied
    later_extent, // user 0-15, EX not 0: read as part of its file
    high_user,    // any other user byte: ignored
};

src_entry_role src_role(const uint8_t* entry);

// A label entry of either kind: the disc label, or another label that is skipped.
constexpr bool src_is_label(src_entry_role role) {
    return role == src_entry_role::label || role == src_entry_role::odd_label;
}

using skew_map = std::array<uint16_t, src_sectors>;

// A layout of the source disc: the track its directory fills, the skew of its sectors, its
// name in the JSON report and the listing, and how the command line chooses it.
struct src_layout {
    int dir_track;
    int skew;              // physical sector of index i: (skew * i) mod 16
    const char* name;      // "default", "cpm"
    const char* title;     // "default layout", "CP/M layout"
    const char* option;    // the option that chooses it; null for the default
    const char* chosen_by; // the words that choose it: "-cpm", "without -cpm"
};

inline constexpr std::array<src_layout, 2> src_layouts{{
    {.dir_track = 4,
     .skew = 7,
     .name = "default",
     .title = "default layout",
     .option = nullptr,
     .chosen_by = "without -cpm"},
    {.dir_track = 2,
     .skew = 5,
     .name = "cpm",
     .title = "CP/M layout",
     .option = "-cpm",
     .chosen_by = "-cpm"},
}};

// The layout the -cpm flag chooses (true) or not, and the other one.
constexpr const src_layout& src_layout_of(bool cpm) {
    return src_layouts[cpm ? 1 : 0];
}
constexpr const src_layout& src_other_layout(const src_layout& l) {
    return &l == &src_layouts[0] ? src_layouts[1] : src_layouts[0];
}
constexpr bool src_layout_fits(const src_layout& l) {
    // The directory track lies on the disc with data tracks after it, and the skew visits
    // every sector of a track once (a factor without a common divisor with 16).
    return l.dir_track >= 0 && l.dir_track < src_cylinders - 1 && l.skew > 0 &&
           l.skew < src_sectors && l.skew % 2 == 1;
}
static_assert(src_layout_fits(src_layouts[0]) && src_layout_fits(src_layouts[1]));
static_assert(src_layout_of(false).option == nullptr && src_layout_of(true).option != nullptr,
              "the default layout is the one no option chooses");
static_assert(src_layouts[0].dir_track != src_layouts[1].dir_track,
              "the layout check tells the layouts apart by their directory tracks");

// What a read of the source does at a sector that cannot be read.
enum class src_read_mode : uint8_t {
    strict,   // the read stops there and fails with LibDsk's code
    salvage,  // the sector is recorded as damaged, its bytes replaced, and the read goes on
    keep_bad, // as salvage, but a sector that gave DSK_ERR_DATAERR keeps its bytes as read
};

// A damaged sector of a file becomes copies of this text, cut where the file ends: easy to see
// in any dump, and unlike anything a disc holds for a reason (0x00 looks like data, 0xE5 like
// a sector never written, 0x1A ends a text file).
inline constexpr std::string_view src_bad_sector_fill = "-=[BAD SECTOR]=-";
static_assert(src_sector_size % src_bad_sector_fill.size() == 0);
void src_fill_bad_sector(std::span<uint8_t, src_sector_size> sector);

// A directory sector that could not be read, in salvage modes: its 8 entries are taken as
// unused (0xE5) or, with keep_bad and DSK_ERR_DATAERR, kept as read.
inline constexpr int src_sector_entries = src_sector_size / entry_size;
struct src_dir_damage {
    int first_entry = 0; // 0 to src_dir_entries - 1
    int last_entry = 0;
    bool kept = false; // the entries as read; else taken as unused
    bool weak = false; // a weak sector: taken as unused even with keep_bad
    int code = 0;      // LibDsk's code
    phys_sector where{};
};

// Physical sector of each sector index in that layout.
skew_map make_skew_table(const src_layout& layout);

// The bytes LibDsk opens in place of a regular-file source: some of its drivers write to
// the image they opened (the LDBS driver rewrites its directory at close), and nothing may
// reach the user's file. Where /proc serves the process, the copy lives in memory when the
// source holds at most src_private_memory_limit bytes of data, else in an unlinked file in
// TMPDIR (or /tmp); either way no name is left behind, and LibDsk opens it by its
// /proc/self/fd name. Without /proc it is the file "source" in the run's private folder.
// Holes of a sparse source stay holes. Closes the copy (and removes its name) when it goes.
struct src_private_source {
    int fd = -1;                       // -1: no copy (a folder, a device, a path not there)
    std::array<char, PATH_MAX> name{}; // "/proc/self/fd/N", or its path in the private folder
    long long source_bytes = -1;       // the size of the source file
    bool named = false;                // `name` is a file of ours, removed with the copy
    // The folder the copy was to be made in, when that failed (for the message).
    std::array<char, PATH_MAX> failed_folder{};

    src_private_source() = default;
    src_private_source(const src_private_source&) = delete;
    src_private_source& operator=(const src_private_source&) = delete;
    ~src_private_source();
};

// Closes the copy and removes its name, before the record goes (where LibDsk is done with it).
void src_release_private_source(src_private_source& copy);

inline constexpr long long src_private_memory_limit = 16LL * 1024 * 1024;

// The names of the private copies in a private folder: the source's, and that of the merge
// image being read (one at a time: each is closed and removed once its sectors are read).
inline constexpr const char* src_private_source_name = "source";
inline constexpr const char* src_private_merge_name = "merge";

// Copies the regular file open as `source_fd` (`bytes` long, `data_bytes` of them stored
// rather than holes) into `copy`: with `private_folder` null, in memory up to `memory_limit`
// bytes of data, else in TMPDIR; otherwise into the file `name` in `private_folder` (the
// owner's alone, whatever the umask). DSK_ERR_NOMEM; ERR_SRC_NO_COPY with errno (and
// `copy.failed_folder`: TMPDIR, or the folder that holds the private folder) when the system
// refuses the copy.
int src_make_private_source(int source_fd, long long bytes, long long data_bytes,
                            long long memory_limit, const char* private_folder, const char* name,
                            src_private_source& copy);

// What the headers of a DSK or EDSK image say, read from the image before LibDsk opens it.
struct src_container {
    bool extended = false; // an EDSK image
    // EDSK: the copies stored of each sector of the source disc's shape (head 0, by cylinder
    // and physical sector), when more than one (a weak sector); else 0.
    std::array<uint8_t, static_cast<std::size_t>(src_cylinders) * src_sectors> copies{};
};

// Checks the headers of a DSK or EDSK image (`bytes` long, open as `fd`) against its size:
// a track size table that runs past the end of the file, a track whose sector list runs past
// its information block, or whose sectors' data run past the end of its block, give
// DSK_ERR_CORRUPT ("Disc image file is corrupt."), as LibDsk would read past its own buffer
// there. Any other file gives 0 and an
// empty record; so does a file too short to hold the headers (LibDsk refuses it).
int src_check_container(int fd, long long bytes, src_container& out);

// The size of a source disc's image: 163840 bytes.
inline constexpr long long src_image_bytes =
    static_cast<long long>(src_cylinders) * src_track_bytes;

// One sector of the source as read: see src_read_sector.
struct src_sector {
    bool read = false; // it has been read (the cache's own mark)
    int code = 0;      // LibDsk's code for the read: 0 when it read clean
    // DSK_ERR_DATAERR from a sector stored in copies that differ: an EDSK that stores more than
    // one copy of it, or another type that gave other bytes in one of up to four reads.
    bool weak = false;
    // The first copy read; the -=[BAD SECTOR]=- fill where the driver wrote none.
    std::array<uint8_t, src_sector_size> bytes{};
    // With -merge, the input whose read this is: 0 the source, 1.. the merge images in order;
    // src_from_none where no input read it clean (the record is then the first data error in
    // input order, else the source's). Without -merge always 0.
    int8_t from = 0;
};

inline constexpr int src_disc_sectors = src_cylinders * src_sectors; // 640
inline constexpr int8_t src_from_none = -1;

// A further dump of the source disc (-merge), opened as the source is and read whole: every
// sector's record as src_read_sector makes it, weak sectors told by its own container.
struct src_merge_image {
    src_private_source private_image; // declared before drv, so that it outlives the open image
    src_container container;          // its DSK or EDSK headers, when it is one
    dsk_handle drv;
    std::array<char, 32> type{};           // the LibDsk driver that opened it
    std::array<char, 32> compression{};    // LibDsk's compression; empty: none
    long long odd_raw_size = -1;           // as src_odd_raw_size gives it for the source
    bool no_directory = false;             // as src_holds_no_directory finds it, in its own sectors
    std::unique_ptr<src_sector[]> sectors; // src_disc_sectors, by cylinder and physical sector
};

// A sector that reads clean in two inputs with different bytes: the first clean one and the
// first after it that differs (0 the source, 1.. the merge images).
struct src_merge_conflict {
    phys_sector where{};
    int first = 0;
    int second = 0;
};

// The open source disc: the run-wide source state.
struct src_disc {
    const src_layout* layout = &src_layouts[0];
    // What an unreadable sector does; set before the directory is read.
    src_read_mode read_mode = src_read_mode::strict;
    skew_map skew_table{};
    // The run's private folder, where the copy of the source goes when /proc does not serve
    // the process; null where it does.
    const char* private_folder = nullptr;
    src_private_source private_image; // declared before src_drv, so that it outlives the open image
    src_container container;          // the image's DSK or EDSK headers, when it is one
    dsk_handle src_drv;
    std::array<uint8_t, src_track_bytes> src_dir{};
    // The directory sectors src_read_dir could not read (salvage modes), in track order.
    std::array<src_dir_damage, src_sectors> dir_damage{};
    int dir_damage_count = 0;
    // Scratch memory of every sector read; it changes nothing a reader of the disc sees.
    mutable sector_buffer sector_buf;
    // Every sector read so far, by cylinder and physical sector (src_read_sector); made with
    // the first read.
    mutable std::unique_ptr<src_sector[]> sector_cache;
    // Tell weak sectors also in strict mode: a map names every damaged sector.
    bool tell_weak = false;
    // -merge, set before the open: src_open_disc reads the source whole and leaves the
    // directory for src_merge_finish, once every merge image is in.
    bool merging = false;
    std::array<std::unique_ptr<src_merge_image>, max_merge_images> merge_images;
    int merge_count = 0; // opened and read so far
    // The sectors that read clean but differently in two inputs, in disc order.
    std::array<src_merge_conflict, src_disc_sectors> conflicts{};
    int conflict_count = 0;
};

// Reads sector `s` of the source: the one place where a source sector is read. The first read
// of each of the disc's 640 sectors goes to LibDsk, one dsk_pread (more only for a data error
// in the salvage modes (or with tell_weak) on a type that does not say how many copies it stores:
// up to four reads, to tell a weak sector); every later read of that sector gives the same record
// without reading again, so the disc's sectors read the same for the directory, the files, a map
// and a hash alike, and a weak sector's first copy is the one every reader sees (with -merge,
// every record is the merged one, src_merge_finish's, made before any reader). Gives 0 and `out`
// (valid while the disc is open), whatever LibDsk said of the sector (out->code); or, with `out`
// null, DSK_ERR_BADPARM for a place outside the disc, DSK_ERR_BADPTR without the bounce buffer,
// DSK_ERR_NOMEM.
int src_read_sector(const src_disc& src, const phys_sector& s, const src_sector*& out);
// The first read of sector `s` of an image into `c` (src_read_sector's for the source, the
// same for a merge image): one read, and with `tell_weak` the weak test of a data error,
// from the image's `container` or up to four reads.
void src_read_record(DSK_PDRIVER drv, const src_container& container, sector_buffer& buf,
                     bool tell_weak, const phys_sector& s, src_sector& c);
// Whether the disc's reads tell weak sectors: the salvage modes, or tell_weak.
bool src_tells_weak(const src_disc& src);
// Forgets every sector read so far: the next read of each goes to LibDsk again (a disc that
// does not merge).
void src_forget_reads(const src_disc& src);

// ---------------------------------------------------------------------------------------
// Several dumps of one disc (-merge). The source is opened with `merging` set (read whole),
// then each merge image is added, then src_merge_finish puts into the source's records, for
// each sector, the first clean read in input order (the source first, then the merge images
// as given), or where none read clean the first data error in input order (its bytes and
// whether it is weak), else the source's own record; every later src_read_sector gives that,
// and LibDsk is not called again.

// Opens a merge image as the source is opened (a private copy in the disc's private folder,
// the container check, its type and compression detected) and reads each of its 640 sectors
// in the source's geometry. Refused: an image LibDsk cannot open (its code), one of which no
// sector reads (the code of its first sector), and one whose directory sector reads clean in
// it and in the source with different bytes (ERR_MERGE_OTHER_DISC). The image being added is
// src.merge_images[src.merge_count] also when it fails (for its failed_folder).
int src_merge_add(src_disc& src, const char* path);
// Chooses each sector's record, finds the conflicts and loads the directory (src_read_dir's
// code).
int src_merge_finish(src_disc& src);

// The SHA-1 of the disc's 163840 bytes of sector data as a raw image of it holds them:
// cylinder by cylinder, each cylinder's sectors by their numbers 0 to 15, whatever the
// container. Each sector as read (a data error's bytes as read, a weak sector's first copy),
// the -=[BAD SECTOR]=- fill for one that gave none; `complete` is false when any sector did
// not read clean. Reads every sector once (src_read_sector). 0, or src_read_sector's own code.
int src_disc_sha1(const src_disc& src, std::array<uint8_t, sha1_len>& sha1, bool& complete);

// The map of the disc: each of its 640 sectors, what it holds and how it read.
enum class src_sector_role : uint8_t {
    reserved,  // the tracks before the directory
    directory, // the directory track
    file,      // a block of a file the walk copies
    free,      // a block no such file names
};
struct src_map_sector {
    src_sector_role role = src_sector_role::free;
    int from = 0;   // the input its record came from (src_sector::from)
    int owner = -1; // a file's sector: the directory index of the file's first entry (EX 0)
    int code = 0;   // LibDsk's code for its read
    bool weak = false;
};
struct src_disc_map {
    // By cylinder, each cylinder's sectors by their physical numbers 0 to 15.
    std::array<src_map_sector, src_disc_sectors> sectors{};
};
// Reads every sector (src_read_sector) and says what each holds: a block goes to the first
// file (in directory order of its entries) that names it; a block of a later extent without a
// first one, or of a user above 15, is free. 0, or src_read_sector's own code.
int src_map_disc(const src_disc& src, src_disc_map& map);

// Entry i (0 to src_dir_entries - 1) of a directory track.
inline const uint8_t* src_dir_entry(std::span<const uint8_t, src_track_bytes> dir, int i) {
    return dir.data() + entry_size * static_cast<std::size_t>(i);
}

// The copies the image stores of a sector (an EDSK's weak sector), or 0: not known to be more
// than one.
int src_stored_copies(const src_disc& src, const phys_sector& s);
int src_stored_copies(const src_container& container, const phys_sector& s);

// Sets the layout and its skew table together.
void src_set_layout(src_disc& src, const src_layout& layout);

// Opens the source image in that layout and loads its directory: the refusals of sources
// that cannot be disc images (an empty file, ERR_SRC_EMPTY; without -itype also a folder or
// a character device or FIFO), then dsk_open with the type and compression (null: detected)
// on a private copy of a regular file, or on the path itself for anything else, then
// src_read_dir (with `merging` set, every sector is read instead, and src_merge_finish loads
// the directory). On failure the image is closed again.
int src_open_disc(src_disc& src, const char* path, const char* itype, const char* icomp,
                  const src_layout& layout);

// The open of src_open_disc for any image, the source or a merge image: the refusals, the
// private copy (the file `private_name` in `private_folder` when that is not null), the
// container check (DSK or EDSK, as detected or named, uncompressed) into `container`, then
// dsk_open into `drv`.
int src_open_image(const char* path, const char* itype, const char* icomp,
                   const char* private_folder, const char* private_name, src_private_source& copy,
                   src_container& container, dsk_handle& drv);

// The byte count of a source that LibDsk's raw driver opened, uncompressed, when it is not
// the src_image_bytes of a source disc; else -1. The same for any image open as `drv` from
// `copy`.
long long src_odd_raw_size(const src_disc& src);
long long src_odd_raw_size(DSK_PDRIVER drv, const src_private_source& copy);

int src_dir_track(const src_disc& src);
int src_block_base(const src_disc& src); // logical sector where block 0 begins

// Reads the sixteen sectors of cylinder `track` into buf, sector index 0 first, through
// `skew` (the disc's own table unless another layout's is wanted).
int src_read_track(const src_disc& src, int track, std::span<uint8_t, src_track_bytes> buf);
int src_read_track(const src_disc& src, int track, const skew_map& skew,
                   std::span<uint8_t, src_track_bytes> buf);
// Loads the directory track into src_dir. In salvage modes a sector that cannot be read does
// not fail the load: it is recorded in dir_damage and its entries are taken as unused or, with
// keep_bad and DSK_ERR_DATAERR, kept as read.
int src_read_dir(src_disc& src);
// Whether a directory sector's entries were taken as unused (salvage modes): then a file's
// entries there are lost, and its surviving entries are all that is known of it.
bool src_dir_entries_lost(const src_disc& src);
// Reads 1K block b; blocks past the end of the disc give DSK_ERR_BADPARM unread.
int src_read_block(const src_disc& src, uint16_t block, std::span<uint8_t, src_block_size> buf);
// The physical sectors of block b in order; DSK_ERR_BADPARM for a block past the disc.
int src_block_place(const src_disc& src, uint16_t block,
                    std::span<phys_sector, src_block_sectors> sectors);
// Reads one sector the salvage way (through src_read_sector) and gives LibDsk's code: `out`
// holds the sector as read, or, when it cannot be read, the bytes as read if the disc's mode
// keeps them (keep_bad and DSK_ERR_DATAERR; `kept` is set), else what `fill` puts there.
// `weak` tells a weak sector (src_sector::weak).
int src_salvage_sector(const src_disc& src, const phys_sector& s,
                       std::span<uint8_t, src_sector_size> out,
                       void (*fill)(std::span<uint8_t, src_sector_size>), bool& kept, bool& weak);

// ---------------------------------------------------------------------------------------
// A source file as a byte stream. The caller owns the record; it allocates nothing unless the
// disc's read mode salvages and a sector of the file cannot be read.

inline constexpr std::size_t src_file_key_len = 12; // user, name and type

// A sector of a file that could not be read (salvage modes), or a whole 16K extent of it whose
// directory entry lay in a damaged directory sector (`entry_lost`: filled, code 0, no sector).
struct src_damaged_sector {
    uint32_t offset = 0; // of its first byte in the file's bytes as the stream hands them out
    uint16_t length = 0; // bytes of the file it holds: 256 (an extent: 16384), fewer at the end
    bool kept = false;   // its bytes as read (keep_bad, DSK_ERR_DATAERR); else the fill
    bool weak = false;   // a weak sector (src_sector::weak)
    bool entry_lost = false;
    int code = 0; // LibDsk's code
    phys_sector where{};
};

// The damaged sectors of one file in file order, room for one per sector of the file.
struct src_damage_list {
    std::unique_ptr<src_damaged_sector[]> items;
    uint32_t count = 0;
    uint32_t capacity = 0;
};

struct src_file {
    std::array<uint8_t, entry_size> cur_entry{}; // entry of the extent in extent_buf
    uint32_t file_length = 0;                    // length recorded in the directory
    // A directory sector was damaged (salvage modes): the file's surviving entries stand for
    // it. Extents missing below the highest surviving one (`last_extent`) are handed out as
    // the fill, at their own places; when the highest surviving entry is full, the file may
    // go on past it (`may_go_on`), and the first entry's S1 does not cut its last record.
    bool dir_damaged = false;
    bool may_go_on = false;
    int last_extent = 0;
    uint32_t deliver_length = 0; // bytes the stream will hand out (the chain may end sooner)
    uint32_t file_pos = 0;       // bytes handed out so far
    uint16_t buf_pos = 0;        // next byte in extent_buf
    std::array<uint8_t, extent_bytes> extent_buf; // filled by src_read_extent
    src_damage_list damage;                       // of the extents read so far; emptied by src_open
    // Salvage modes: LibDsk's code for the first sector of the extents read so far that could
    // not be read, a sector past the file's end included (0: none). A strict read of the file
    // would have failed there, with this code.
    int first_failure = 0;
    src_read_mode read_mode = src_read_mode::strict; // what an unreadable sector does
    // With -merge: the sectors of the extents read so far that hold bytes of the file and
    // were taken from a merge image, not the source.
    uint32_t merged_sectors = 0;
};

// Opens the stream on a file's first directory entry (32 bytes of src_dir), reading it as
// the disc's read mode says; or as `mode` says (a dry run of a strict run reads ahead the
// salvage way, to say what -salvage would keep).
int src_open(const src_disc& src, src_file& file, const uint8_t* first_entry);
int src_open(const src_disc& src, src_file& file, const uint8_t* first_entry, src_read_mode mode);
int src_read_extent(const src_disc& src, src_file& file);
// Stores the next byte (0-255) in c, or -1 at the end of the file.
int src_getc(const src_disc& src, src_file& file, int& c);
// Hands out, as src_getc would one by one, the following bytes up to the end of the current
// extent or of the file, as a view into extent_buf; an empty run at the end of the file.
int src_next_run(const src_disc& src, src_file& file, std::span<const uint8_t>& run);
int src_close(src_file& file);

// The damaged sectors among the extents the stream has read so far (the first at src_open,
// each later one when its first byte is handed out), in file order. Sectors that hold no byte
// of the file (past its end) are not listed. Empty in strict mode: there a damaged sector
// fails the read.
std::span<const src_damaged_sector> src_damage(const src_file& file);
// Whether any of the first n bytes of the file lies in a damaged sector; complete for n up to
// one extent as soon as src_open has succeeded.
bool src_damage_within(const src_file& file, uint32_t n);

// ---------------------------------------------------------------------------------------
// The layout check: which layout a source disc's files are in. A directory entry is a
// plausible file entry of a layout when its user byte is at most 15, its name and type bytes
// (bit 7 cleared) are printable ASCII with a name that does not start with a blank, EX is at
// most 31, RC at most 128 and every block byte is 0 or a data block of that layout.

// The number of blocks (the directory's four included) of a layout.
int src_layout_blocks(const src_layout& layout);

bool src_plausible_entry(const uint8_t* entry, const src_layout& layout);
// The files of a directory track for a layout: its plausible file entries whose EX is 0.
int src_count_files(std::span<const uint8_t, src_track_bytes> dir, const src_layout& layout);
// Reads the directory track of a layout from the open source, through that layout's skew,
// whatever layout the source was opened with.
int src_read_layout_dir(const src_disc& src, const src_layout& layout,
                        std::span<uint8_t, src_track_bytes> buf);
// When the loaded directory holds no file, the files the other layout's directory holds;
// else 0. A failing read of the other track gives 0.
int src_other_layout_files(const src_disc& src);
// -auto: when the loaded directory holds no file and the other layout's directory does, the
// disc is taken in that layout: the layout set and the directory loaded again (as
// src_read_dir does). `switched` tells whether it was; a failing load gives its code.
int src_auto_layout(src_disc& src, bool& switched);
// Whether the loaded directory is no CP/M directory of either layout: none of its entries is
// a plausible file entry, at least one is neither unused nor a label (src_role) with a
// printable name and type, and the other layout holds no file either
// (`other_files`, as src_other_layout_files gives it). A freshly formatted disc, labelled
// or not, is a directory.
bool src_holds_no_directory(const src_disc& src, int other_files);
// The same for any directory track read in that layout.
bool src_holds_no_directory(std::span<const uint8_t, src_track_bytes> dir, const src_layout& layout,
                            int other_files);

} // namespace quarneld
