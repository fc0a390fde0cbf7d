// SPDX-License-Identifier: GPL-3.0-or-later
// The copy: the walk over the source directory, what a conversion makes of each entry (the
// role of its user byte, the name clean-up, the short header that -xlt replaces) and the copy
// of each file onto the output disc; the listing reads every file the same way.
#pragma once

#include "common/cpm_entry.h"
#include "cpmdisc/cpmdisc.h"
#include "source/source.h"

#include <array>
#include <cstdint>
#include <span>

namespace quarneld {

// ---------------------------------------------------------------------------------------
// What a conversion makes of a source entry and of a file: the roles of the user byte, the
// name clean-up and the short header that -xlt replaces. The copy and the listing share them.

inline constexpr uint8_t src_user_free = 0xE5;
inline constexpr uint8_t src_user_label = 0xFF;

enum class src_entry_role {
    free,         // user byte 0xE5
    label,        // user byte 0xFF, first block byte 0: becomes the output label
    odd_label,    // user byte 0xFF with a first block byte: "Skipped label"
    file,         // user 0-15, EX 0: the first entry of a file, which is copied
    later_extent, // user 0-15, EX not 0: read as part of its file
    high_user,    // any other user byte: ignored
};

src_entry_role src_role(const uint8_t* entry);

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
// The copy.

// What the walk met that the user must hear of, in directory order.
struct copy_event {
    enum class kind { skipped_label, failed_file };
    kind what = kind::failed_file;
    std::array<uint8_t, entry_size> entry{}; // the source entry as stored
    int code = 0;                            // a failed file's error code
};
struct copy_report {
    std::array<copy_event, src_dir_entries> events{}; // at most one for each entry
    int count = 0;
};

// Copies every file of the source directory, and the source label, to the output disc.
// Single files that fail are noted in the report and do not stop the walk; the result is
// non-zero only when the label cannot be made.
int copy_all(const src_disc& src, out_disc& disc, bool xlt, copy_report& report);
// Copies one file, given its first source directory entry. A file that fails once its
// output file exists leaves no directory entry and no datestamp behind.
int copy_file(const src_disc& src, out_disc& disc, bool xlt, const uint8_t* entry);

// ---------------------------------------------------------------------------------------
// The listing: what a conversion would make of each source entry, found by reading every
// file through the stream the copy uses, without an output disc.

enum class header_kind : uint8_t {
    translated, // -xlt replaces the short header by a PLUS3DOS header
    no_type,    // the first byte names no header type: -xlt copies the file unchanged
    too_short,  // the file ends inside its header (or is empty): copied unchanged
};

struct listed_file {
    int entry = 0; // index of the first entry in the source directory
    uint8_t user = 0;
    std::array<uint8_t, name_type_len> name{}; // cleaned, as the output disc will hold it
    uint32_t recorded = 0;                     // length the directory records
    uint32_t length = 0;                       // bytes of the output file without -xlt
    uint32_t xlt_length = 0;                   // bytes of the output file with -xlt
    uint8_t first_byte = 0;                    // the header type byte, when the file has one
    header_kind header = header_kind::too_short;
    int fails = 0;            // 0, or the code the copy fails with (ERR_EXISTS, a read error)
    bool on_output = false;   // the copy makes the file whole on the output disc
    bool short_chain = false; // the chain of extents ends before the recorded length
};

struct listed_label {
    int entry = 0;
    std::array<uint8_t, name_type_len> name{}; // as the source holds it
    uint8_t first_block = 0;                   // 0: the output label; else a skipped label
};

struct src_listing {
    std::array<listed_file, src_dir_entries> files{};
    int file_count = 0;
    std::array<listed_label, src_dir_entries> labels{};
    int label_count = 0;
    int high_user_entries = 0; // entries of user numbers above 15 (free entries left out)
    int orphan_extents = 0;    // later extents of a file with no first entry
};

// Lists the loaded directory, reading every file the copy would copy.
void src_list(const src_disc& src, src_listing& listing);

} // namespace quarneld
