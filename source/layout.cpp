// SPDX-License-Identifier: GPL-3.0-or-later
// What a source entry is, and the layout check: whether a source directory looks like one of
// files in a given layout, and the directory track of the other layout, read from the same
// open source.
#include "source/source.h"

namespace quarneld {

namespace {

// Judges from raw 32-byte directory entries whether a track holds a directory in a given layout. A
// single-entry test feeds both the file count and the no-directory verdict. The file count of the
// loaded track decides whether the other layout's track is read, and a nonzero count there makes
// the auto step switch the disc and reload its directory. The source must be open with its
// directory loaded before the disc-wide checks are called.
constexpr uint8_t first_printable = 0x20;
constexpr uint8_t last_printable = 0x7E;
constexpr uint8_t blank = ' ';
constexpr int max_extent_byte = 31;
constexpr int max_records = records_per_extent;
constexpr int dir_blocks = src_track_bytes / src_block_size; // blocks 0-3 hold the directory

// Every name and type byte, bit 7 cleared, is a printable ASCII character.
bool printable_name(const uint8_t* entry) {
    for (std::size_t i = 0; i < name_type_len; ++i) {
        const uint8_t low = entry[entry_at::name + i] & static_cast<uint8_t>(~attribute_flag);
        if (low < first_printable || low > last_printable) {
            return false;
        }
    }
    return true;
}

// What a freshly formatted or labelled directory holds besides files: unused entries and
// labels with a printable name.
bool unused_or_label(const uint8_t* entry) {
    const src_entry_role role = src_role(entry);
    return role == src_entry_role::free || (src_is_label(role) && printable_name(entry));
}

} // namespace

src_entry_role src_role(const uint8_t* entry) {
    const uint8_t user = entry[entry_at::user];
    // The free and label bytes (0xE5, 0xFF) also exceed src_max_user, so they must be tested
    // before the high_user case.
    if (user == src_user_free) {
        return src_entry_role::free;
    }
    if (user == src_user_label) {
        return entry[entry_at::al] == 0 ? src_entry_role::label : src_entry_role::odd_label;
    }
    if (user > src_max_user) {
        return src_entry_role::high_user;
    }
    return entry[entry_at::ex] == 0 ? src_entry_role::file : src_entry_role::later_extent;
}

int src_layout_blocks(const src_layout& layout) {
    // Blocks are counted from the directory track to the disc's end: with 40 cylinders, (40 - 4) *
    // 16 / 4 = 144 for the default layout and 152 for the CP/M one.
    const int sectors = (src_geometry.dg_cylinders - layout.dir_track) * src_sectors;
    return sectors / src_block_sectors;
}

bool src_plausible_entry(const uint8_t* entry, const src_layout& layout) {
    // This also rejects unused entries: 0xE5 with bit 7 cleared is 0x65, a printable letter, so
    // the name test alone would pass them.
    if (entry[entry_at::user] > src_max_user) {
        return false;
    }
    if (!printable_name(entry)) {
        return false;
    }
    if ((entry[entry_at::name] & static_cast<uint8_t>(~attribute_flag)) == blank) {
        return false;
    }
    if (entry[entry_at::ex] > max_extent_byte || entry[entry_at::rc] > max_records) {
        return false;
    }
    const int blocks = src_layout_blocks(layout);
    for (std::size_t i = 0; i < entry_at::al_len; ++i) {
        const uint8_t b = entry[entry_at::al + i];
        // Zero marks an empty slot. Blocks 1 to 3 would overlap the directory; block 148 passes in
        // the CP/M layout but not in the default one.
        if (b != 0 && (b < dir_blocks || b >= blocks)) {
            return false;
        }
    }
    return true;
}

int src_count_files(std::span<const uint8_t, src_track_bytes> dir, const src_layout& layout) {
    int files = 0;
    for (int i = 0; i < src_dir_entries; ++i) {
        const uint8_t* e = src_dir_entry(dir, i);
        if (e[entry_at::ex] == 0 && src_plausible_entry(e, layout)) {
            ++files;
        }
    }
    return files;
}

int src_read_layout_dir(const src_disc& src, const src_layout& layout,
                        std::span<uint8_t, src_track_bytes> buf) {
    // The skew comes from the layout asked for, since the disc's own table belongs to the layout
    // currently set.
    return src_read_track(src, layout.dir_track, make_skew_table(layout), buf);
}

int src_other_layout_files(const src_disc& src) {
    if (src_count_files(src.src_dir, *src.layout) > 0) {
        return 0;
    }
    // A separate buffer leaves the loaded directory untouched by the probe.
    std::array<uint8_t, src_track_bytes> other{};
    if (src_read_layout_dir(src, src_other_layout(*src.layout), other) != DSK_ERR_OK) {
        return 0;
    }
    return src_count_files(other, src_other_layout(*src.layout));
}

int src_auto_layout(src_disc& src, bool& switched) {
    switched = false;
    if (src_other_layout_files(src) == 0) {
        return DSK_ERR_OK;
    }
    // The layout must change before the reload, which takes its track and skew from the disc.
    src_set_layout(src, src_other_layout(*src.layout));
    switched = true;
    return src_read_dir(src);
}

bool src_holds_no_directory(const src_disc& src, int other_files) {
    return src_holds_no_directory(src.src_dir, *src.layout, other_files);
}

bool src_holds_no_directory(std::span<const uint8_t, src_track_bytes> dir, const src_layout& layout,
                            int other_files) {
    if (other_files > 0) {
        return false;
    }
    bool odd_entry = false;
    for (int i = 0; i < src_dir_entries; ++i) {
        const uint8_t* e = src_dir_entry(dir, i);
        // A plausible later extent is enough here, although src_count_files does not count it.
        if (src_plausible_entry(e, layout)) {
            return false;
        }
        odd_entry = odd_entry || !unused_or_label(e);
    }
    // Stays false when every entry is unused, so a blank formatted disc still counts as a
    // directory.
    return odd_entry;
}

} // namespace quarneld
