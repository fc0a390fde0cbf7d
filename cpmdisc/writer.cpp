// SPDX-License-Identifier: GPL-3.0-or-later
// Writing files and the directory label onto the output disc.
#include "cpmdisc/cpmdisc.h"

#include "common/errors.h"
#include "common/sector_io.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace quarneld {

namespace {

// Slack after a file's data in its last block: CP/M text readers stop at the first 0x1A.
constexpr uint8_t eof_filler = 0x1A;
// EX counts extents 0 to 31; the next one is EX 0 again with S2 one higher.
constexpr int ex_limit = 32;

// Puts a block number into the first empty AL slot.
void record_block(const out_disc& disc, uint8_t* entry, uint16_t block) {
    for (int i = 0; i < cpm_al_slots(disc); ++i) {
        if (cpm_al_block(disc, entry, i) == 0) {
            cpm_set_al_block(disc, entry, i, block);
            return;
        }
    }
}

} // namespace

int cpm_open_write(out_disc& disc, std::unique_ptr<out_file>* result, int user,
                   const uint8_t* name) {
    if (result == nullptr) {
        return DSK_ERR_BADPTR;
    }
    result->reset();
    if (cpm_exists(disc, user, name)) {
        return ERR_EXISTS;
    }
    std::unique_ptr<out_file> file(new (std::nothrow) out_file{});
    if (!file) {
        return DSK_ERR_NOMEM;
    }
    file->block_buf.reset(new (std::nothrow) uint8_t[disc.layout.block_size]);
    if (!file->block_buf) {
        return DSK_ERR_NOMEM;
    }
    file->disc = &disc;
    file->pending = 0;
    std::memset(file->block_buf.get(), eof_filler, disc.layout.block_size);

    uint8_t* entry = cpm_find_free(disc);
    if (entry == nullptr) {
        return ERR_DIRFULL;
    }
    std::memset(entry, 0, entry_size);
    entry[entry_at::user] = static_cast<uint8_t>(user);
    std::memcpy(entry + entry_at::name, name, name_type_len);
    file->entry = entry;

    const int n = cpm_entry_index(disc, entry);
    uint8_t* sfcb = cpm_dir_entry(disc, sfcb_index(n));
    if (sfcb[entry_at::user] == user_sfcb) {
        file->stamp_slot = sfcb + sfcb_slot_offset(n);
        cpm_stamp_now(file->stamp_slot + slot_at::create_stamp, disc.clock);
        cpm_stamp_now(file->stamp_slot + slot_at::update_stamp, disc.clock);
    }
    *result = std::move(file);
    return ERR_OK;
}

int cpm_write(out_file& file, std::span<const uint8_t> data) {
    const int block_size = file.disc->layout.block_size;
    while (!data.empty()) {
        if (file.pending == block_size) {
            if (int err = cpm_flush_pending(file); err != ERR_OK) {
                return err;
            }
        }
        const std::size_t n = std::min<std::size_t>(data.size(), block_size - file.pending);
        std::memcpy(file.block_buf.get() + file.pending, data.data(), n);
        file.pending = static_cast<int16_t>(file.pending + n);
        data = data.subspan(n);
    }
    return ERR_OK;
}

int cpm_flush_pending(out_file& file) {
    if (file.pending == 0) {
        return ERR_OK;
    }
    // The slack after the file's last byte is 0x1A, never bytes of an earlier block.
    std::memset(file.block_buf.get() + file.pending, eof_filler,
                file.disc->layout.block_size - file.pending);
    const int err = cpm_flush_block(file, file.block_buf.get(), file.pending);
    file.pending = 0;
    return err;
}

int cpm_close_file(std::unique_ptr<out_file> file) {
    if (!file) {
        return DSK_ERR_BADPTR;
    }
    return cpm_flush_pending(*file);
}

int cpm_flush_block(out_file& file, const uint8_t* data, int count) {
    out_disc& disc = *file.disc;
    if (disc.next_block > disc.layout.dsm) {
        return ERR_DISKFULL;
    }
    const auto block = static_cast<uint16_t>(disc.next_block);
    const std::span<const uint8_t> bytes(data, static_cast<std::size_t>(disc.layout.block_size));
    if (int err = cpm_write_sectors(disc, cpm_block_lsect(disc, block), bytes); err != DSK_ERR_OK) {
        return err;
    }

    uint8_t* entry = file.entry;
    if (entry[entry_at::rc] >= records_per_extent) {
        // The entry's last 16K extent is full. An entry holds exm + 1 extents of 16K: while it
        // has room, the next extent is the same entry's (EX counts it, RC starts again);
        // after that a new entry takes the next extent number.
        if ((entry[entry_at::ex] & disc.layout.exm) != disc.layout.exm) {
            entry[entry_at::ex] = static_cast<uint8_t>(entry[entry_at::ex] + 1);
            entry[entry_at::rc] = 0;
        } else {
            uint8_t* next = cpm_find_free(disc);
            if (next == nullptr) {
                return ERR_DIRFULL;
            }
            std::memset(next, 0, entry_size);
            std::memcpy(next, entry, entry_at::ex);
            int ex = entry[entry_at::ex] + 1;
            int s2 = entry[entry_at::s2];
            if (ex == ex_limit) {
                ex = 0;
                ++s2;
            }
            next[entry_at::ex] = static_cast<uint8_t>(ex);
            next[entry_at::s2] = static_cast<uint8_t>(s2);
            file.entry = entry = next;
        }
    }

    record_block(disc, entry, block);
    entry[entry_at::rc] = static_cast<uint8_t>(entry[entry_at::rc] + (count + 127) / record_size);
    entry[entry_at::s1] = static_cast<uint8_t>(count % record_size);
    ++disc.next_block;
    if (file.stamp_slot != nullptr) {
        cpm_stamp_now(file.stamp_slot + slot_at::update_stamp, disc.clock);
    }
    return ERR_OK;
}

int cpm_make_label(out_disc& disc, const uint8_t* name) {
    if (!disc.stamps) {
        return ERR_OK;
    }
    uint8_t* entry = cpm_find_free(disc);
    if (entry == nullptr) {
        return ERR_DIRFULL;
    }
    std::memset(entry, 0, entry_size);
    entry[entry_at::user] = user_label;
    std::memcpy(entry + entry_at::name, name, name_type_len);
    entry[label_at::flags] = label_flags;
    cpm_stamp_now(entry + label_at::create_stamp, disc.clock);
    cpm_stamp_now(entry + label_at::update_stamp, disc.clock);
    return ERR_OK;
}

} // namespace quarneld
