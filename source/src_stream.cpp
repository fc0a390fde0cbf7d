// SPDX-License-Identifier: GPL-3.0-or-later
// A source file read as a stream of bytes, one 16K extent at a time.
#include "source/source.h"

#include <algorithm>
#include <cstring>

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

int src_open(const src_disc& src, src_file& file, const uint8_t* first_entry) {
    std::memcpy(file.cur_entry.data(), first_entry, entry_size);
    file.file_length = 0;
    file.file_pos = 0;
    file.buf_pos = 0;

    for (int i = 0; i < src_dir_entries; ++i) {
        const uint8_t* e = src_dir_entry(src.src_dir, i);
        if (same_file(e, first_entry)) {
            file.file_length += static_cast<uint32_t>(e[entry_at::rc]) * record_size;
        }
    }
    // S1 of the first entry counts the bytes used in the last record. A file with no
    // records has nothing to shorten: its length stays 0 rather than wrapping.
    const uint32_t last_used = first_entry[entry_at::s1] & 0x7F;
    if (last_used != 0 && file.file_length >= record_size) {
        file.file_length = file.file_length - record_size + last_used;
    }

    // The stream ends where the chain of extents 0, 1, 2, ... ends, if that comes first.
    uint32_t chain_bytes = extent_bytes;
    for (const uint8_t* e = next_extent(src, first_entry);
         e != nullptr && chain_bytes < file.file_length; e = next_extent(src, e)) {
        chain_bytes += extent_bytes;
    }
    file.deliver_length = std::min(file.file_length, chain_bytes);

    return src_read_extent(src, file);
}

int src_read_extent(const src_disc& src, src_file& file) {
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

namespace {

// Moves to the next extent once the current one has been handed out. `more` is false when
// the file has ended, at its length or where its chain of extents ends.
int src_advance(const src_disc& src, src_file& file, bool& more) {
    more = false;
    if (file.file_pos >= file.file_length) {
        return DSK_ERR_OK;
    }
    if (file.buf_pos >= extent_bytes) {
        const uint8_t* next = next_extent(src, file.cur_entry.data());
        if (next == nullptr) {
            return DSK_ERR_OK;
        }
        std::memcpy(file.cur_entry.data(), next, entry_size);
        if (int err = src_read_extent(src, file); err != DSK_ERR_OK) {
            return err;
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

} // namespace quarneld
