// SPDX-License-Identifier: GPL-3.0-or-later
// The listing: each source entry as the copy would treat it. Every file is read through the
// same stream the copy reads, in the same order, so that a read the copy fails on fails here
// too; the files listed so far stand in for the output disc's directory.
#include "copy/copy.h"

#include "common/errors.h"

#include <cstring>

namespace quarneld {

namespace {

bool same_output_name(const listed_file& a, const listed_file& b) {
    return a.user == b.user && cpm_same_name(a.name.data(), b.name.data());
}

// The output disc refuses a name that an earlier file of the same user already took.
bool name_taken(const src_listing& listing, const listed_file& f) {
    for (int k = 0; k < listing.file_count; ++k) {
        const listed_file& earlier = listing.files[static_cast<std::size_t>(k)];
        if (earlier.on_output && same_output_name(earlier, f)) {
            return true;
        }
    }
    return false;
}

// A later extent belongs to a file when an entry of the same user, name and type has EX 0.
bool has_first_extent(const src_disc& src, const uint8_t* later) {
    for (int i = 0; i < src_dir_entries; ++i) {
        const uint8_t* e = src_dir_entry(src.src_dir, i);
        if (e[entry_at::ex] == 0 && std::memcmp(e, later, src_file_key_len) == 0) {
            return true;
        }
    }
    return false;
}

// Reads the open file to its end as the copy does: the bytes of its short header one at a
// time, the rest in runs. Fills in the lengths and the header kind.
int read_to_end(const src_disc& src, src_file& in, listed_file& f) {
    src_short_header header;
    if (int err = src_take_header(src, in, header); err != DSK_ERR_OK) {
        return err;
    }
    const int taken = header.taken;
    uint32_t delivered = static_cast<uint32_t>(taken);
    for (;;) {
        std::span<const uint8_t> run;
        if (int err = src_next_run(src, in, run); err != DSK_ERR_OK) {
            return err;
        }
        if (run.empty()) {
            break;
        }
        delivered += static_cast<uint32_t>(run.size());
    }

    f.length = delivered;
    f.xlt_length = delivered;
    f.first_byte = taken > 0 ? header.bytes[0] : 0;
    const int header_len = src_header_len(f.first_byte);
    if (taken == 0) {
        f.header = header_kind::too_short;
    } else if (header_len == 0) {
        f.header = header_kind::no_type;
    } else if (taken < header_len) {
        f.header = header_kind::too_short;
    } else {
        f.header = header_kind::translated;
        f.xlt_length = delivered - static_cast<uint32_t>(header_len) + plus3_header_len;
    }
    return DSK_ERR_OK;
}

void list_file(const src_disc& src, src_file& in, src_listing& listing, int index) {
    const uint8_t* e = src_dir_entry(src.src_dir, index);
    listed_file& f = listing.files[static_cast<std::size_t>(listing.file_count)];
    f = listed_file{};
    f.entry = index;
    f.user = e[entry_at::user];
    clean_name(e + entry_at::name, f.name.data());

    // The copy's order: open the stream (reads the first extent), create the output file
    // (refused for a name already taken), then copy to the end.
    const int open_err = src_open(src, in, e);
    f.recorded = in.file_length;
    f.short_chain = in.deliver_length < in.file_length;
    if (open_err != DSK_ERR_OK) {
        f.fails = open_err;
    } else if (name_taken(listing, f)) {
        f.fails = ERR_EXISTS;
    } else {
        // A file that fails leaves nothing on the output disc, so its name stays free.
        f.fails = read_to_end(src, in, f);
        f.on_output = f.fails == ERR_OK;
    }
    src_close(in);
    ++listing.file_count;
}

} // namespace

void src_list(const src_disc& src, src_listing& listing) {
    listing = src_listing{};
    src_file in;
    for (int i = 0; i < src_dir_entries; ++i) {
        const uint8_t* e = src_dir_entry(src.src_dir, i);
        switch (src_role(e)) {
        case src_entry_role::free:
            break;
        case src_entry_role::label:
        case src_entry_role::odd_label: {
            listed_label& l = listing.labels[static_cast<std::size_t>(listing.label_count++)];
            l.entry = i;
            std::memcpy(l.name.data(), e + entry_at::name, name_type_len);
            l.first_block = e[entry_at::al];
            break;
        }
        case src_entry_role::file:
            list_file(src, in, listing, i);
            break;
        case src_entry_role::later_extent:
            if (!has_first_extent(src, e)) {
                ++listing.orphan_extents;
            }
            break;
        case src_entry_role::high_user:
            ++listing.high_user_entries;
            break;
        }
    }
}

} // namespace quarneld
