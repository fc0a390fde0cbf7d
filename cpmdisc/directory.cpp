// SPDX-License-Identifier: GPL-3.0-or-later
// Searches and queries of the in-memory output directory: where an entry is, which file and
// extent it belongs to, the blocks it names and the length of a file.
#include "cpmdisc/cpmdisc.h"

#include "common/bytes.h"

#include <cstring>

namespace quarneld {

namespace {

// Discs of up to 256 blocks name a block in one AL byte, larger discs in two.
constexpr int narrow_disc_blocks = 256;
constexpr int narrow_al_slots = 16;
constexpr int wide_al_slots = 8;
constexpr uint8_t name_bits = 0x7F; // bit 7 of a name byte is an attribute
constexpr uint8_t s1_bits = 0x7F;

bool wide_al(const out_disc& disc) {
    return disc.layout.dsm >= narrow_disc_blocks;
}

// Same user byte, and the same 11 name and type bytes apart from their attribute bits.
bool same_name(const uint8_t* e, int user, const uint8_t* name) {
    return e[entry_at::user] == user && cpm_same_name(e + entry_at::name, name);
}

} // namespace

bool cpm_same_name(const uint8_t* a, const uint8_t* b) {
    for (std::size_t k = 0; k < name_type_len; ++k) {
        if (((a[k] ^ b[k]) & name_bits) != 0) {
            return false;
        }
    }
    return true;
}

uint8_t* cpm_dir_entry(out_disc& disc, int i) {
    return disc.dir + entry_size * static_cast<std::size_t>(i);
}

const uint8_t* cpm_dir_entry(const out_disc& disc, int i) {
    return disc.dir + entry_size * static_cast<std::size_t>(i);
}

int cpm_entry_index(const out_disc& disc, const uint8_t* entry) {
    return static_cast<int>((entry - disc.dir) / static_cast<std::ptrdiff_t>(entry_size));
}

int cpm_entry_number(const out_disc& disc, const uint8_t* entry) {
    return entry_extent(entry) / (disc.layout.exm + 1);
}

bool cpm_is_first_entry(const out_disc& disc, const uint8_t* entry) {
    return entry[entry_at::user] <= max_file_user && cpm_entry_number(disc, entry) == 0;
}

int cpm_al_slots(const out_disc& disc) {
    return wide_al(disc) ? wide_al_slots : narrow_al_slots;
}

uint16_t cpm_al_block(const out_disc& disc, const uint8_t* entry, int slot) {
    const uint8_t* al = entry + entry_at::al;
    return wide_al(disc) ? get_le16(al + 2 * slot) : al[slot];
}

void cpm_set_al_block(const out_disc& disc, uint8_t* entry, int slot, uint16_t block) {
    uint8_t* al = entry + entry_at::al;
    if (wide_al(disc)) {
        put_le16(al + 2 * slot, block);
    } else {
        al[slot] = static_cast<uint8_t>(block);
    }
}

uint8_t* cpm_find_free(out_disc& disc) {
    for (int i = 0; i < disc.layout.dir_entries; ++i) {
        uint8_t* e = cpm_dir_entry(disc, i);
        if (e[entry_at::user] == user_free) {
            return e;
        }
    }
    return nullptr;
}

const uint8_t* cpm_find_entry(const out_disc& disc, int user, const uint8_t* name, int entry_no) {
    for (int i = 0; i < disc.layout.dir_entries; ++i) {
        const uint8_t* e = cpm_dir_entry(disc, i);
        if (same_name(e, user, name) &&
            static_cast<int16_t>(cpm_entry_number(disc, e)) == entry_no) {
            return e;
        }
    }
    return nullptr;
}

uint8_t* cpm_find_entry(out_disc& disc, int user, const uint8_t* name, int entry_no) {
    const out_disc& d = disc;
    return const_cast<uint8_t*>(cpm_find_entry(d, user, name, entry_no));
}

int cpm_exists(out_disc& disc, int user, const uint8_t* name) {
    return cpm_find_entry(disc, user, name, 0) != nullptr ? 1 : 0;
}

uint32_t cpm_file_length(const out_disc& disc, int user, const uint8_t* key) {
    uint32_t length = 0;
    uint32_t last_used = 0;
    for (int n = 0;; ++n) {
        const uint8_t* e = cpm_find_entry(disc, user, key, n);
        if (e == nullptr) {
            break;
        }
        length += static_cast<uint32_t>(e[entry_at::ex] & disc.layout.exm) * extent_bytes +
                  static_cast<uint32_t>(e[entry_at::rc]) * record_size;
        // The writer counts the bytes of the last record in the file's last entry.
        last_used = e[entry_at::s1] & s1_bits;
    }
    if (last_used != 0 && length >= record_size) {
        length = length - record_size + last_used;
    }
    return length;
}

void cpm_forget_file(out_disc& disc, int user, const uint8_t* name) {
    for (int i = 0; i < disc.layout.dir_entries; ++i) {
        uint8_t* e = cpm_dir_entry(disc, i);
        if (!same_name(e, user, name)) {
            continue;
        }
        std::memset(e, user_free, entry_size);
        uint8_t* sfcb = cpm_dir_entry(disc, sfcb_index(i));
        if (disc.stamps && sfcb[entry_at::user] == user_sfcb) {
            std::memset(sfcb + sfcb_slot_offset(i), 0, sfcb_slot_len);
        }
    }
}

} // namespace quarneld
