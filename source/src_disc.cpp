// SPDX-License-Identifier: GPL-3.0-or-later
// The source disc's fixed layout, its skew, opening it and the reads of tracks and blocks.
#include "source/source.h"

#include "common/errors.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace quarneld {

const DSK_GEOMETRY src_geometry = {
    SIDES_ALT, // dg_sidedness
    40,        // dg_cylinders
    1,         // dg_heads
    src_sectors,
    0, // dg_secbase: physical sectors numbered from 0
    src_sector_size,
    RATE_SD, // dg_datarate
    12,      // dg_rwgap
    23,      // dg_fmtgap
    0,       // dg_fm: MFM
    1,       // dg_nomulti
    1,       // dg_noskip
};

namespace {

constexpr int default_dir_track = 4;
constexpr int cpm_dir_track = 2;
constexpr int default_skew = 7;
constexpr int cpm_skew = 5;

// Sources that LibDsk's type detection must not be given. A character device or FIFO may be
// endless (detection would read /dev/zero for ever); a folder is taken by the folder-as-disc
// driver, which is no image; an empty file fails detection with a stale system error. With
// -itype the user has chosen the driver, and the source is opened as asked.
int refuse_undetectable(const char* path) {
    struct stat st {};
    if (stat(path, &st) != 0) {
        return DSK_ERR_OK; // LibDsk says why it cannot open it
    }
    if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
        return ERR_SRC_ENDLESS;
    }
    if (S_ISDIR(st.st_mode)) {
        return ERR_SRC_FOLDER;
    }
    if (S_ISREG(st.st_mode) && st.st_size == 0) {
        return ERR_SRC_EMPTY;
    }
    return DSK_ERR_OK;
}

} // namespace

skew_map make_skew_table(bool cpm) {
    skew_map table{};
    const int factor = cpm ? cpm_skew : default_skew;
    for (int i = 0; i < src_sectors; ++i) {
        table[i] = static_cast<uint16_t>((factor * i) % src_sectors);
    }
    return table;
}

void src_set_layout(src_disc& src, bool cpm) {
    src.cpm = cpm;
    src.skew_table = make_skew_table(cpm);
}

int src_open_disc(src_disc& src, const char* path, const char* itype, const char* icomp, bool cpm) {
    src_set_layout(src, cpm);
    if (itype == nullptr) {
        if (int err = refuse_undetectable(path); err != DSK_ERR_OK) {
            return err;
        }
    }
    if (int err = sector_buffer_alloc(src.sector_buf); err != DSK_ERR_OK) {
        return err;
    }
    DSK_PDRIVER drv = nullptr;
    if (dsk_err_t err = dsk_open(&drv, path, itype, icomp); err != DSK_ERR_OK) {
        return err;
    }
    src.src_drv.reset(drv);
    if (int err = src_read_dir(src); err != DSK_ERR_OK) {
        dsk_close_handle(src.src_drv);
        return err;
    }
    return DSK_ERR_OK;
}

int src_layout_dir_track(bool cpm) {
    return cpm ? cpm_dir_track : default_dir_track;
}

int src_dir_track(const src_disc& src) {
    return src_layout_dir_track(src.cpm);
}

int src_block_base(const src_disc& src) {
    return src_dir_track(src) * src_sectors;
}

int src_read_track(const src_disc& src, int track, const skew_map& skew,
                   std::span<uint8_t, src_track_bytes> buf) {
    std::array<phys_sector, src_sectors> sectors{};
    for (int i = 0; i < src_sectors; ++i) {
        sectors[i] = {static_cast<dsk_pcyl_t>(track), 0, skew[i]};
    }
    return sector_read(src.src_drv.get(), src_geometry, src.sector_buf, sectors, buf);
}

int src_read_track(const src_disc& src, int track, std::span<uint8_t, src_track_bytes> buf) {
    return src_read_track(src, track, src.skew_table, buf);
}

namespace {

// A whole sector of the fill, made once at compile time.
constexpr std::array<uint8_t, src_sector_size> bad_sector = [] {
    std::array<uint8_t, src_sector_size> s{};
    for (std::size_t i = 0; i < s.size(); ++i) {
        s[i] = static_cast<uint8_t>(src_bad_sector_fill[i % src_bad_sector_fill.size()]);
    }
    return s;
}();

} // namespace

void src_fill_bad_sector(std::span<uint8_t, src_sector_size> sector) {
    std::memcpy(sector.data(), bad_sector.data(), bad_sector.size());
}

int src_salvage_sector(const src_disc& src, const phys_sector& s,
                       std::span<uint8_t, src_sector_size> out,
                       void (*fill)(std::span<uint8_t, src_sector_size>), bool& kept) {
    // Filled first, so that a driver that fails without writing the buffer leaves no bytes
    // of an earlier sector behind.
    fill(out);
    const int err = sector_read_one(src.src_drv.get(), src_geometry, src.sector_buf, s, out);
    kept = err == DSK_ERR_DATAERR && src.read_mode == src_read_mode::keep_bad;
    if (err != DSK_ERR_OK && !kept) {
        fill(out);
    }
    return err;
}

namespace {

// An unreadable directory sector's entries are taken as unused.
void fill_unused(std::span<uint8_t, src_sector_size> sector) {
    std::fill(sector.begin(), sector.end(), src_user_free);
}

// The directory track one sector at a time, going on past sectors that cannot be read.
int salvage_dir(src_disc& src) {
    if (!src.sector_buf.bytes) {
        return DSK_ERR_BADPTR;
    }
    const int track = src_dir_track(src);
    for (int i = 0; i < src_sectors; ++i) {
        const phys_sector s{static_cast<dsk_pcyl_t>(track), 0, src.skew_table[i]};
        const std::span<uint8_t, src_sector_size> out(
            src.src_dir.data() + static_cast<std::size_t>(i) * src_sector_size, src_sector_size);
        bool kept = false;
        if (const int err = src_salvage_sector(src, s, out, fill_unused, kept); err != DSK_ERR_OK) {
            src_dir_damage& d = src.dir_damage[static_cast<std::size_t>(src.dir_damage_count++)];
            d.first_entry = i * src_sector_entries;
            d.last_entry = d.first_entry + src_sector_entries - 1;
            d.kept = kept;
            d.code = err;
            d.where = s;
        }
    }
    return DSK_ERR_OK;
}

} // namespace

int src_read_dir(src_disc& src) {
    src.dir_damage_count = 0;
    if (src.read_mode != src_read_mode::strict) {
        return salvage_dir(src);
    }
    return src_read_track(src, src_dir_track(src), src.src_dir);
}

int src_block_place(const src_disc& src, uint16_t block,
                    std::span<phys_sector, src_block_sectors> sectors) {
    // Widened before the multiplication, so that no block number wraps back onto the disc;
    // dg_ls2ps then refuses every sector past the last one.
    dsk_lsect_t lsect = static_cast<dsk_lsect_t>(src_block_sectors) * block +
                        static_cast<dsk_lsect_t>(src_block_base(src));
    for (phys_sector& s : sectors) {
        dsk_pcyl_t cyl = 0;
        dsk_phead_t head = 0;
        dsk_psect_t sec = 0;
        if (dsk_err_t err = dg_ls2ps(&src_geometry, lsect, &cyl, &head, &sec); err != DSK_ERR_OK) {
            return err;
        }
        s = {cyl, 0, src.skew_table[sec % src_sectors]};
        ++lsect;
    }
    return DSK_ERR_OK;
}

int src_read_block(const src_disc& src, uint16_t block, std::span<uint8_t, src_block_size> buf) {
    std::array<phys_sector, src_block_sectors> sectors{};
    if (int err = src_block_place(src, block, sectors); err != DSK_ERR_OK) {
        return err;
    }
    return sector_read(src.src_drv.get(), src_geometry, src.sector_buf, sectors, buf);
}

} // namespace quarneld
