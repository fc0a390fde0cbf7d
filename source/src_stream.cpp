// SPDX-License-Identifier: GPL-3.0-or-later
// A source file read as a stream of bytes, one 16K extent at a time.
#include "source/source.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

namespace quarneld {

namespace {

bool same_file(const uint8_t* a, const uint8_t* b) {
    return std::memcmp(a, b, src_file_key_len) == 0;
}

// The first entry in directory order of the same file with the extent number after `entry`'s;
// an extent numbered 255 has no successor.
const uint8_t* next_extent(const src_disc& src, const uint8_t* entry) {
    const int want = entry[entry_at::ex] + 1;
    for (int i = 0; i < src_dir_entries; ++i) {
        const uint8_t* e = src_dir_entry(src.src_dir, i);
        if (e[entry_at::ex] == want && same_file(e, entry)) {
            return e;
        }
    }
    return nullptr;
}

} // namespace

namespace {

constexpr int max_extent = 255; // EX is one byte

// The file's surviving entries when a directory sector was lost: its highest extent number,
// whether that extent's first entry is full, and how many extents below it have no entry.
struct surviving_extents {
    int last = 0;
    bool last_full = false;
    int missing = 0;
};

surviving_extents survivors(const src_disc& src, const uint8_t* first_entry) {
    std::array<bool, max_extent + 1> present{};
    surviving_extents s;
    const uint8_t* last = first_entry;
    for (int i = 0; i < src_dir_entries; ++i) {
        const uint8_t* e = src_dir_entry(src.src_dir, i);
        if (!same_file(e, first_entry)) {
            continue;
        }
        present[e[entry_at::ex]] = true;
        if (e[entry_at::ex] > last[entry_at::ex]) {
            last = e;
        }
    }
    s.last = last[entry_at::ex];
    s.last_full = last[entry_at::rc] >= records_per_extent;
    s.missing = static_cast<int>(std::count(present.begin(), present.begin() + s.last, false));
    return s;
}

} // namespace

int src_open(const src_disc& src, src_file& file, const uint8_t* first_entry) {
    return src_open(src, file, first_entry, src.read_mode);
}

int src_open(const src_disc& src, src_file& file, const uint8_t* first_entry, src_read_mode mode) {
    file.read_mode = mode;
    std::memcpy(file.cur_entry.data(), first_entry, entry_size);
    file.file_length = 0;
    file.file_pos = 0;
    file.buf_pos = 0;
    file.damage = {};
    file.first_failure = DSK_ERR_OK;
    file.merged_sectors = 0;
    file.dir_damaged = src_dir_entries_lost(src);
    file.may_go_on = false;
    file.last_extent = 0;

    for (int i = 0; i < src_dir_entries; ++i) {
        const uint8_t* e = src_dir_entry(src.src_dir, i);
        if (same_file(e, first_entry)) {
            file.file_length += static_cast<uint32_t>(e[entry_at::rc]) * record_size;
        }
    }
    bool cut_last_record = true;
    if (file.dir_damaged) {
        // Each extent whose entry was lost is a whole 16K extent of the file; a full last
        // surviving entry may not be the file's last, so S1 does not speak for it.
        const surviving_extents s = survivors(src, first_entry);
        file.last_extent = s.last;
        file.file_length += static_cast<uint32_t>(s.missing) * extent_bytes;
        file.may_go_on = s.last_full;
        cut_last_record = !s.last_full;
    }
    // S1 of the first entry counts the bytes used in the last record. A file with no
    // records has nothing to shorten: its length stays 0 rather than wrapping.
    const uint32_t last_used = first_entry[entry_at::s1] & 0x7F;
    if (cut_last_record && last_used != 0 && file.file_length >= record_size) {
        file.file_length = file.file_length - record_size + last_used;
    }

    // The stream ends where the chain of extents 0, 1, 2, ... ends, if that comes first; with
    // lost entries, where the highest surviving extent ends.
    uint32_t chain_bytes = extent_bytes;
    if (file.dir_damaged) {
        chain_bytes = static_cast<uint32_t>(file.last_extent + 1) * extent_bytes;
    } else {
        for (const uint8_t* e = next_extent(src, first_entry);
             e != nullptr && chain_bytes < file.file_length; e = next_extent(src, e)) {
            chain_bytes += extent_bytes;
        }
    }
    file.deliver_length = std::min(file.file_length, chain_bytes);

    return src_read_extent(src, file);
}

namespace {

// Notes a damaged sector; the list gets room for every sector of the file with the first.
int note_damage(src_file& file, const src_damaged_sector& d) {
    src_damage_list& list = file.damage;
    if (!list.items) {
        const uint32_t sectors =
            (file.deliver_length + (src_sector_size - 1)) / static_cast<uint32_t>(src_sector_size);
        list.items.reset(new (std::nothrow) src_damaged_sector[sectors]);
        if (!list.items) {
            return DSK_ERR_NOMEM;
        }
        list.capacity = sectors;
    }
    if (list.count >= list.capacity) {
        return DSK_ERR_BADPTR; // only one entry for each sector of the file: never reached
    }
    list.items[list.count++] = d;
    return DSK_ERR_OK;
}

// The extent one sector at a time, going on past sectors that cannot be read. The extent
// begins at the file's byte file_pos.
int salvage_extent(const src_disc& src, src_file& file) {
    if (!src.sector_buf.bytes) {
        return DSK_ERR_BADPTR;
    }
    for (int i = 0; i < src_blocks_per_extent; ++i) {
        const uint8_t block = file.cur_entry[entry_at::al + i];
        uint8_t* dest = file.extent_buf.data() + src_block_size * i;
        if (block == 0) {
            std::fill(dest, dest + src_block_size, 0); // an empty slot reads as zeros
            continue;
        }
        std::array<phys_sector, src_block_sectors> sectors{};
        if (int err = src_block_place(src, block, sectors); err != DSK_ERR_OK) {
            return err;
        }
        for (int k = 0; k < src_block_sectors; ++k) {
            const std::span<uint8_t, src_sector_size> out(dest + src_sector_size * k,
                                                          src_sector_size);
            bool kept = false;
            bool weak = false;
            const int code =
                src_salvage_sector(src, sectors[k], out, src_fill_bad_sector, kept, weak);
            const uint32_t offset = file.file_pos + static_cast<uint32_t>(src_block_size * i) +
                                    static_cast<uint32_t>(src_sector_size * k);
            if (code != DSK_ERR_OK && file.first_failure == DSK_ERR_OK) {
                file.first_failure = code;
            }
            if (code == DSK_ERR_OK || offset >= file.deliver_length) {
                continue; // a sector past the file's end holds none of its bytes
            }
            src_damaged_sector d;
            d.offset = offset;
            d.length = static_cast<uint16_t>(
                std::min<uint32_t>(src_sector_size, file.deliver_length - offset));
            d.kept = kept;
            d.weak = weak;
            d.code = code;
            d.where = sectors[k];
            if (int err = note_damage(file, d); err != DSK_ERR_OK) {
                return err;
            }
        }
    }
    return DSK_ERR_OK;
}

// Counts the extent's sectors that hold bytes of the file and came from a merge image. The
// extent begins at the file's byte file_pos.
void count_merged(const src_disc& src, src_file& file) {
    if (src.merge_count == 0) {
        return;
    }
    for (int i = 0; i < src_blocks_per_extent; ++i) {
        const uint8_t block = file.cur_entry[entry_at::al + i];
        std::array<phys_sector, src_block_sectors> sectors{};
        if (block == 0 || src_block_place(src, block, sectors) != DSK_ERR_OK) {
            continue;
        }
        for (int k = 0; k < src_block_sectors; ++k) {
            const uint32_t offset = file.file_pos + static_cast<uint32_t>(src_block_size * i) +
                                    static_cast<uint32_t>(src_sector_size * k);
            const src_sector* got = nullptr;
            if (offset < file.deliver_length &&
                src_read_sector(src, sectors[k], got) == DSK_ERR_OK && got->from > 0) {
                ++file.merged_sectors;
            }
        }
    }
}

int read_extent(const src_disc& src, src_file& file) {
    if (file.read_mode != src_read_mode::strict) {
        return salvage_extent(src, file);
    }
    for (int i = 0; i < src_blocks_per_extent; ++i) {
        const uint8_t block = file.cur_entry[entry_at::al + i];
        std::span<uint8_t, src_block_size> dest(file.extent_buf.data() + src_block_size * i,
                                                src_block_size);
        if (block == 0) {
            std::fill(dest.begin(), dest.end(), 0); // an empty slot reads as zeros
            continue;
        }
        if (int err = src_read_block(src, block, dest); err != DSK_ERR_OK) {
            return err;
        }
    }
    return DSK_ERR_OK;
}

} // namespace

int src_read_extent(const src_disc& src, src_file& file) {
    const int err = read_extent(src, file);
    if (err == DSK_ERR_OK) {
        count_merged(src, file);
    }
    return err;
}

namespace {

// An extent whose entry was lost with a directory sector: the fill in its place, recorded as
// one damaged run. The current entry stands for it with no blocks, so that the search for the
// extent after it goes on from its number.
int fill_lost_extent(src_file& file) {
    ++file.cur_entry[entry_at::ex];
    std::fill(file.cur_entry.begin() + entry_at::al,
              file.cur_entry.begin() + entry_at::al + entry_at::al_len, 0);
    for (int k = 0; k < extent_bytes / src_sector_size; ++k) {
        src_fill_bad_sector(std::span<uint8_t, src_sector_size>(
            file.extent_buf.data() + src_sector_size * k, src_sector_size));
    }
    src_damaged_sector d;
    d.offset = file.file_pos;
    d.length = static_cast<uint16_t>(
        std::min<uint32_t>(extent_bytes, file.deliver_length - file.file_pos));
    d.entry_lost = true;
    return note_damage(file, d);
}

// Moves to the next extent once the current one has been handed out. `more` is false when
// the file has ended, at its length or where its chain of extents ends.
int src_advance(const src_disc& src, src_file& file, bool& more) {
    more = false;
    if (file.file_pos >= file.file_length) {
        return DSK_ERR_OK;
    }
    if (file.buf_pos >= extent_bytes) {
        const uint8_t* next = next_extent(src, file.cur_entry.data());
        if (next == nullptr && file.dir_damaged &&
            file.cur_entry[entry_at::ex] < file.last_extent) {
            if (int err = fill_lost_extent(file); err != DSK_ERR_OK) {
                return err;
            }
        } else if (next == nullptr) {
            return DSK_ERR_OK;
        } else {
            std::memcpy(file.cur_entry.data(), next, entry_size);
            if (int err = src_read_extent(src, file); err != DSK_ERR_OK) {
                return err;
            }
        }
        file.buf_pos = 0;
    }
    more = true;
    return DSK_ERR_OK;
}

} // namespace

int src_getc(const src_disc& src, src_file& file, int& c) {
    bool more = false;
    if (int err = src_advance(src, file, more); err != DSK_ERR_OK) {
        return err;
    }
    if (!more) {
        c = -1;
        return DSK_ERR_OK;
    }
    c = file.extent_buf[file.buf_pos++];
    ++file.file_pos;
    return DSK_ERR_OK;
}

int src_next_run(const src_disc& src, src_file& file, std::span<const uint8_t>& run) {
    run = {};
    bool more = false;
    if (int err = src_advance(src, file, more); err != DSK_ERR_OK) {
        return err;
    }
    if (!more) {
        return DSK_ERR_OK;
    }
    const uint32_t in_extent = static_cast<uint32_t>(extent_bytes - file.buf_pos);
    const uint32_t n = std::min(in_extent, file.file_length - file.file_pos);
    run = std::span<const uint8_t>(file.extent_buf.data() + file.buf_pos, n);
    file.buf_pos = static_cast<uint16_t>(file.buf_pos + n);
    file.file_pos += n;
    return DSK_ERR_OK;
}

int src_close(src_file&) {
    return DSK_ERR_OK;
}

std::span<const src_damaged_sector> src_damage(const src_file& file) {
    return {file.damage.items.get(), file.damage.count};
}

bool src_damage_within(const src_file& file, uint32_t n) {
    // The list is in file order: its first sector is the earliest damage.
    return file.damage.count > 0 && file.damage.items[0].offset < n;
}

} // namespace quarneld
