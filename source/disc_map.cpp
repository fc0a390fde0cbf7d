// SPDX-License-Identifier: GPL-3.0-or-later
// The map of a source disc: every one of its 640 sectors read, with what it holds.
#include "source/source.h"

#include <cstring>

namespace quarneld {

namespace {

std::size_t map_index(const phys_sector& s) {
    return static_cast<std::size_t>(s.cyl) * src_sectors + s.sector;
}

// The first entry (EX 0) of the file an entry belongs to, in directory order; -1 when the file
// has none (a later extent without a first one: the walk copies nothing of it).
int first_entry_of(const src_disc& src, const uint8_t* entry) {
    for (int i = 0; i < src_dir_entries; ++i) {
        const uint8_t* e = src_dir_entry(src.src_dir, i);
        if (e[entry_at::ex] == 0 && std::memcmp(e, entry, src_file_key_len) == 0) {
            return i;
        }
    }
    return -1;
}

} // namespace

int src_map_disc(const src_disc& src, src_disc_map& map) {
    map = src_disc_map{};
    const int dir_track = src_dir_track(src);
    for (int cyl = 0; cyl < src_cylinders; ++cyl) {
        for (int sec = 0; sec < src_sectors; ++sec) {
            src_map_sector& m = map.sectors[static_cast<std::size_t>(cyl * src_sectors + sec)];
            m.role = cyl < dir_track    ? src_sector_role::reserved
                     : cyl == dir_track ? src_sector_role::directory
                                        : src_sector_role::free;
        }
    }
    // The blocks of every file the walk copies, each to the first file that names it.
    const int blocks = src_layout_blocks(*src.layout);
    for (int i = 0; i < src_dir_entries; ++i) {
        const uint8_t* e = src_dir_entry(src.src_dir, i);
        if (e[entry_at::user] > src_max_user) {
            continue;
        }
        const int owner = first_entry_of(src, e);
        for (std::size_t k = 0; k < entry_at::al_len && owner >= 0; ++k) {
            const uint8_t block = e[entry_at::al + k];
            std::array<phys_sector, src_block_sectors> sectors{};
            if (block < src_dir_blocks || block >= blocks ||
                src_block_place(src, block, sectors) != DSK_ERR_OK) {
                continue;
            }
            for (const phys_sector& s : sectors) {
                src_map_sector& m = map.sectors[map_index(s)];
                if (m.role == src_sector_role::free) {
                    m.role = src_sector_role::file;
                    m.owner = owner;
                }
            }
        }
    }
    for (int cyl = 0; cyl < src_cylinders; ++cyl) {
        for (int sec = 0; sec < src_sectors; ++sec) {
            const phys_sector s{static_cast<dsk_pcyl_t>(cyl), 0, static_cast<dsk_psect_t>(sec)};
            const src_sector* got = nullptr;
            if (int err = src_read_sector(src, s, got); err != DSK_ERR_OK) {
                return err;
            }
            src_map_sector& m = map.sectors[map_index(s)];
            m.code = got->code;
            m.weak = got->weak;
            m.from = got->from;
        }
    }
    return DSK_ERR_OK;
}

} // namespace quarneld
