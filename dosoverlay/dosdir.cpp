// SPDX-License-Identifier: GPL-3.0-or-later
// DOS directory entries and cluster chains made from the CP/M directory.
#include "dosoverlay/dosoverlay.h"

#include "common/bytes.h"

#include <cstring>

namespace quarneld {

namespace {

constexpr int dos_epoch_year = 1980;
constexpr int64_t days_1970_to_day0 = 2921; // CP/M day 0 is 31 December 1977

struct civil_date {
    int64_t year;
    int month; // 1-12
    int day;   // 1-31
};

// Proleptic Gregorian date of a count of days since 1 January 1970 (H. Hinnant's algorithm).
civil_date civil_from_days(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

} // namespace

void stamp_to_dos(const uint8_t* stamp, uint8_t* out) {
    const int d = get_le16(stamp);
    if (d == 0) {
        // Day 0 means the file has no date.
        put_le16(out, 0);
        put_le16(out + 2, 0);
        return;
    }
    const int h = bcd_decode(stamp[2]);
    const int m = bcd_decode(stamp[3]);
    const civil_date c = civil_from_days(d + days_1970_to_day0);
    if (c.year < dos_epoch_year) {
        // A DOS date cannot hold it; modulo 128 it would read as 2105 to 2107.
        put_le16(out, 0);
        put_le16(out + 2, 0);
        return;
    }
    const auto year_field = static_cast<int>((c.year - dos_epoch_year) % 128);
    put_le16(out, static_cast<uint16_t>(h * 2048 + m * 32));
    put_le16(out + 2, static_cast<uint16_t>(year_field * 512 + c.month * 32 + c.day));
}

void dos_label_entry(const uint8_t* label, uint8_t* slot) {
    std::memcpy(slot + dos_at::name, label + entry_at::name, name_type_len);
    slot[dos_at::attribute] = dos_attr_volume;
    stamp_to_dos(label + label_at::create_stamp, slot + dos_at::time);
}

int dos_block_cluster(const out_disc& disc, const dos_state& dos, int block) {
    const int per_block = disc.layout.block_size / dos.cluster_size;
    return dos.cluster_base + first_data_cluster + (block - disc.layout.dir_blocks) * per_block;
}

uint16_t dos_cluster_of(const out_disc& disc, const dos_state& dos, int user, const uint8_t* key,
                        uint32_t offset) {
    const uint32_t span = static_cast<uint32_t>(disc.layout.exm + 1) * extent_bytes;
    const uint8_t* e = cpm_find_entry(disc, user, key, static_cast<int>(offset / span));
    if (e == nullptr) {
        return no_cluster;
    }
    const auto block_size = static_cast<uint32_t>(disc.layout.block_size);
    const uint32_t within = offset % span;
    const auto slot = static_cast<int>(within / block_size);
    if (slot >= cpm_al_slots(disc)) {
        return no_cluster;
    }
    const int block = cpm_al_block(disc, e, slot);
    if (block < disc.layout.dir_blocks || block > disc.layout.dsm) {
        return no_cluster; // an empty slot, or no file block
    }
    return static_cast<uint16_t>(dos_block_cluster(disc, dos, block) +
                                 static_cast<int>(within % block_size) / dos.cluster_size);
}

void dos_file_entry(const out_disc& disc, dos_state& dos, const uint8_t* entry, uint8_t* slot) {
    const int i = cpm_entry_index(disc, entry);
    std::memset(slot, 0, dos_entry_size);
    const uint8_t* sfcb = cpm_dir_entry(disc, sfcb_index(i));
    if (sfcb[entry_at::user] == user_sfcb) {
        stamp_to_dos(sfcb + sfcb_slot_offset(i) + slot_at::update_stamp, slot + dos_at::time);
    }

    // The key is the name exactly as stored, so a name holding a zero byte is still found.
    const uint8_t* key = entry + entry_at::name;
    const int user = entry[entry_at::user];
    const uint32_t length = cpm_file_length(disc, user, key);
    std::memcpy(slot + dos_at::name, key, name_type_len);
    put_le32(slot + dos_at::size, length);

    int prev = -1;
    uint32_t pos = 0;
    const auto cluster_size = static_cast<uint32_t>(dos.cluster_size);
    while (pos < length) {
        const uint16_t c = dos_cluster_of(disc, dos, user, key, pos);
        if (c == no_cluster) {
            break; // the chain ends at the last cluster that the directory covers
        }
        if (prev < 0) {
            put_le16(slot + dos_at::first_cluster, c);
        } else {
            fat12_set(dos.fat, prev, c);
        }
        prev = c;
        pos += cluster_size;
    }
    if (prev >= 0) {
        fat12_set(dos.fat, prev, fat12_end);
    }
}

} // namespace quarneld
