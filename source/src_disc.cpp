// The source disc's fixed layout, its skew and the reads of tracks and blocks.
#include "source/source.h"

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

} // namespace

skew_map make_skew_table(bool cpm) {
    skew_map table{};
    const int factor = cpm ? cpm_skew : default_skew;
    for (int i = 0; i < src_sectors; ++i) {
        table[i] = static_cast<uint16_t>((factor * i) % src_sectors);
    }
    return table;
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

int src_read_track(const src_disc& src, int track, std::span<uint8_t, src_track_bytes> buf) {
    for (int i = 0; i < src_sectors; ++i) {
        dsk_err_t err =
            dsk_pread(src.src_drv.get(), &src_geometry, buf.data() + src_sector_size * i,
                      static_cast<dsk_pcyl_t>(track), 0, src.skew_table[i]);
        if (err != DSK_ERR_OK) {
            return err;
        }
    }
    return DSK_ERR_OK;
}

int src_read_dir(src_disc& src) {
    return src_read_track(src, src_dir_track(src), src.src_dir);
}

int src_read_block(const src_disc& src, uint16_t block, std::span<uint8_t, src_block_size> buf) {
    // Widened before the multiplication, so that no block number wraps back onto the disc;
    // dg_ls2ps then refuses every sector past the last one.
    dsk_lsect_t lsect = static_cast<dsk_lsect_t>(src_block_sectors) * block +
                        static_cast<dsk_lsect_t>(src_block_base(src));
    uint8_t* out = buf.data();
    for (int k = 0; k < src_block_sectors; ++k) {
        dsk_pcyl_t cyl = 0;
        dsk_phead_t head = 0;
        dsk_psect_t sec = 0;
        if (dsk_err_t err = dg_ls2ps(&src_geometry, lsect, &cyl, &head, &sec); err != DSK_ERR_OK) {
            return err;
        }
        dsk_err_t err = dsk_pread(src.src_drv.get(), &src_geometry, out, cyl, 0,
                                  src.skew_table[sec % src_sectors]);
        if (err != DSK_ERR_OK) {
            return err;
        }
        out += src_geometry.dg_secsize;
        ++lsect;
    }
    return DSK_ERR_OK;
}

} // namespace quarneld
