// SPDX-License-Identifier: GPL-3.0-or-later
// The copy: the walk over the source directory, what a conversion makes of each file (the name
// clean-up, the short header that -xlt replaces), the copy of each file onto the output disc
// or into a dry run that writes nothing (the listing), and a record of each label and file
// that the walk met.
#pragma once

#include "common/cpm_entry.h"
#include "common/digest.h"
#include "common/options.h"
#include "common/sector_io.h"
#include "cpmdisc/cpmdisc.h"
#include "source/source.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace quarneld {

// ---------------------------------------------------------------------------------------
// What a conversion makes of a file: the name clean-up and the short header that -xlt
// replaces. What each source entry is (src_role) is the source's (source/source.h).

// The short header that starts a source file: its first byte is the file type.
inline constexpr int src_header_len_program = 7; // type 0: type, parameter 1, length, parameter 2
inline constexpr int src_header_len_other = 5;   // types 1-3: type, length, parameter 1
inline constexpr std::size_t plus3_header_len = 128; // what replaces it

// The length of the short header of a file whose first byte is `type`; 0 when that byte
// names no header type (4 and above).
constexpr int src_header_len(uint8_t type) {
    if (type == 0) {
        return src_header_len_program;
    }
    return type <= 3 ? src_header_len_other : 0;
}

// A file's short header as the copy takes it from the stream, one byte at a time: up to 7
// bytes, or 5 when the first byte names a type 1 to 3. Fewer than `expected` taken means the
// file ended inside its header.
struct src_short_header {
    std::array<uint8_t, src_header_len_program> bytes{};
    int taken = 0;
    int expected = src_header_len_program;
};
int src_take_header(const src_disc& src, src_file& in, src_short_header& h);

// The name the output disc gets: '*' and '?' become '_', lower-case letters capitals, the
// attribute bits (bit 7) stay. Both point at name_type_len bytes.
void clean_name(const uint8_t* in, uint8_t* out);

// ---------------------------------------------------------------------------------------
// The records of the walk: one for each label and each file's first extent, in directory
// order. The console's messages, the listing and the JSON report are all drawn from them.

using name_bytes = std::array<uint8_t, name_type_len>;

enum class entry_kind : uint8_t {
    label,     // the disc label: becomes the output label
    odd_label, // another label entry: skipped
    file,      // a file's first extent: the file is copied
};

enum class entry_outcome : uint8_t {
    copied,  // the file is on the output disc whole; the label is the output's label
    damaged, // -salvage: the file is on the output disc at its full length, but the bytes of
             // its `damage` runs are not what the disc holds (the fill, or bytes as read)
    failed,  // the file is not on the output disc (code says why); the label found no room
    skipped, // a label that the output does not carry
};

// What -xlt found at the start of a file.
enum class header_kind : uint8_t {
    none,       // not looked at: no -xlt, or the file failed before its header was read
    translated, // the short header is replaced by a PLUS3DOS header
    no_type,    // the first byte names no header type: the file is copied unchanged
    too_short,  // the file ends inside its header (or is empty): copied unchanged
    unreadable, // -salvage: the header lies in a damaged sector; the file is copied unchanged
};

// Why a run of a file's bytes is not the disc's.
enum class damage_cause : uint8_t {
    sector,     // its sectors did not read
    entry_lost, // its extents' directory entries lay in a damaged directory sector: filled
    may_go_on,  // the file may go on past `offset` (its last surviving entry is full and a
                // directory sector is damaged): the bytes from there are not on the output
};

// A run of a file's bytes that came from sectors that did not read: adjacent damaged sectors
// with the same treatment and the same LibDsk code; or adjacent lost extents; or the place
// where a file that may go on ends.
struct damage_run {
    uint32_t offset = 0;              // where the run begins in the output file
    uint32_t length = 0;              // bytes in the run (0 for may_go_on: not known)
    bool filled = false;              // the bytes were filled in (else the bytes read kept)
    int code = 0;                     // LibDsk's code for the failed reads (0: no read failed)
    bool weak = false;                // the sectors are weak (copies that differ)
    std::vector<phys_sector> sectors; // the sectors that did not read, in file order
    damage_cause cause = damage_cause::sector;
};

struct walk_entry {
    int dir_index = 0; // where its entry lies in the source directory (0-127)
    entry_kind kind = entry_kind::file;
    uint8_t user = 0;      // the user byte as stored (0xFF for a label)
    name_bytes raw_name{}; // entry bytes 1 to 11 as stored
    name_bytes name{}; // a file's cleaned name, as the output disc holds it; a label's as stored
    uint8_t first_block = 0;  // a label's first block byte (a skipped label's number)
    uint32_t recorded = 0;    // the length the source directory records for the file
    bool short_chain = false; // the file's chain of extents ends before that length
    uint32_t length = 0;      // bytes the output file holds (or would hold)
    header_kind header = header_kind::none;
    uint8_t first_byte = 0; // the header type byte, when the header was looked at
    entry_outcome outcome = entry_outcome::copied;
    int code = 0;        // why a file failed, or why the label found no room
    bool hashed = false; // digest holds the output bytes' digest (asked for with -json)
    file_digest digest;
    std::vector<damage_run> damage; // runs of bytes from sectors that did not read, in order
    // A file that fails for unreadable sectors in a run without -salvage, read ahead the
    // salvage way (the listing): -salvage would copy it whole, `length` bytes with `damage`.
    bool salvageable = false;
    uint32_t merged_sectors = 0; // -merge: its sectors taken from a merge image, not the source
};

// The bytes of a file that are not known to be the disc's: every byte of its damage runs,
// filled or kept as read alike.
uint32_t unreadable_bytes(const walk_entry& e);

// A file's attributes: bit 7 of its three type bytes.
inline bool attribute_set(const walk_entry& e, std::size_t at) {
    return (e.name[at - entry_at::name] & attribute_flag) != 0;
}

struct walk_result {
    std::array<walk_entry, src_dir_entries> entries{}; // labels and files, in directory order
    int count = 0;
    int high_user_entries = 0; // entries of user numbers above 15 (free entries left out)
    int orphan_extents = 0;    // later extents of a file with no first entry: not copied
    // The walk went into a dry run: nothing was copied, and each outcome is what a conversion
    // would meet.
    bool dry_run = false;
};

// ---------------------------------------------------------------------------------------
// Where the walk puts what it copies: a sink, whose small table of operations (as a disc
// back-end's) is one of two: the output disc's, and the dry run's of --list, which writes
// nothing and answers as a disc of its format would. It refuses a name that an earlier file
// took, through the same name test as the output disc, so that a listing foresees "File
// exists." exactly.

struct walk_sink;

struct walk_sink_ops {
    // Creates the output file of that user and name; ERR_EXISTS for a name an earlier file
    // took. Where nothing is written, `out` is null.
    int (*open_file)(walk_sink& sink, int user, const uint8_t* name,
                     std::unique_ptr<out_file>& out);
    // Appends bytes to the file that open_file gave.
    int (*write_file)(walk_sink& sink, out_file* out, std::span<const uint8_t> bytes);
    // Finishes a file that was copied whole.
    int (*close_file)(walk_sink& sink, std::unique_ptr<out_file> out, int user,
                      const uint8_t* name);
    // Removes what a file that failed left behind.
    void (*forget_file)(walk_sink& sink, int user, const uint8_t* name);
    // Whether the output carries a directory label, and the label's making.
    bool (*keeps_label)(const walk_sink& sink);
    int (*make_label)(walk_sink& sink, const uint8_t* name);
};

struct taken_name {
    uint8_t user = 0;
    name_bytes name{};
};

struct walk_sink {
    const walk_sink_ops* ops = nullptr;
    // A dry run copies nothing: each outcome is what a conversion would meet.
    bool dry = false;
    // Read ahead, report strictly: read each file the salvage way, so that one a strict read
    // fails at an unreadable sector is read to its end and its record can say what -salvage
    // would keep, while its outcome stays the strict read's.
    bool read_ahead = false;
    out_disc* disc = nullptr;                        // the output disc's sink
    const output_format* format = nullptr;           // the dry run's: the disc it answers for
    std::array<taken_name, src_dir_entries> taken{}; // the dry run's files so far
    int taken_count = 0;
};

// A sink that writes onto `disc`, and one that writes nothing and answers as a disc of
// `format` would.
walk_sink disc_sink(out_disc& disc);
walk_sink dry_sink(const output_format& format, bool read_ahead);

// ---------------------------------------------------------------------------------------
// The copy.

// How the source is read for a run with these options: strict, or with -salvage and -keepbad
// the salvage modes.
src_read_mode read_mode_of(const options& opts);
// The dry run of a run with these options: onto the disc they choose; a strict run's reads
// ahead.
walk_sink dry_sink_of(const options& opts);

// Walks the source directory in order: the label becomes the output label, each file is
// copied (with -xlt, its short header translated), and each label and file gets its record.
// Single files that fail are recorded and do not stop the walk; the result is non-zero only
// when the label cannot be made, and the walk stops there. With -json each file's output
// bytes are digested as they are written.
int copy_all(const src_disc& src, walk_sink& sink, const options& opts, walk_result& walk);
// Copies one file, given its first source directory entry, and fills its record. A file that
// fails once its output file exists leaves no directory entry and no datestamp behind. When
// the source is read the salvage way, a file with unreadable sectors is copied whole and
// recorded as damaged, with its damage runs; with -xlt, one whose short header lies in a
// damaged sector is copied unchanged. A dry run that reads ahead fails such a file as a
// strict read fails it (see walk_entry::salvageable).
int copy_file(const src_disc& src, walk_sink& sink, const options& opts, const uint8_t* entry,
              walk_entry& rec);

} // namespace quarneld
