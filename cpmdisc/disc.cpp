// Creating, formatting and closing the output disc.
#include "cpmdisc/cpmdisc.h"

#include "common/errors.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace quarneld {

namespace {

constexpr uint8_t format_filler = 0xE5;
constexpr int sides_mask = 0x03;

} // namespace

uint32_t cpm_block_lsect(const out_disc& disc, uint16_t block) {
    const auto sectors_per_block = static_cast<uint16_t>(disc.block_size / disc.geom.dg_secsize);
    const auto reserved = static_cast<uint16_t>(disc.reserved_tracks * disc.geom.dg_sectors);
    const auto offset = static_cast<uint16_t>(block * sectors_per_block);
    return static_cast<uint32_t>(reserved) + offset;
}

int cpm_create_disc(std::unique_ptr<out_disc>* result, const char* filename, const char* type,
                    const char* compress, const disc_spec& spec, int stamps,
                    const stamp_clock& clock) {
    if (result == nullptr) {
        return DSK_ERR_BADPTR;
    }
    result->reset(new (std::nothrow) out_disc{});
    if (!*result) {
        return DSK_ERR_NOMEM;
    }
    out_disc& disc = **result;
    disc.clock = clock;

    const int sides = (spec[spec_at::sidedness] & sides_mask) != 0 ? 2 : 1;
    if (dsk_err_t err = dg_pcwgeom(&disc.geom, spec.data()); err != DSK_ERR_OK) {
        return err;
    }
    disc.block_size = static_cast<int16_t>(128 << spec[spec_at::block_shift]);
    disc.reserved_tracks = spec[spec_at::reserved_tracks];
    disc.tracks = static_cast<uint16_t>(spec[spec_at::cylinders] * sides);
    disc.dir_blocks = spec[spec_at::dir_blocks];
    disc.next_block = disc.dir_blocks;
    disc.dir_entries = static_cast<int16_t>(disc.dir_blocks * disc.block_size / entry_size);

    const std::size_t secsize = disc.geom.dg_secsize;
    const auto sectors_per_block = static_cast<uint16_t>(disc.block_size / secsize);
    const auto data_sectors =
        static_cast<uint16_t>((disc.tracks - disc.reserved_tracks) * disc.geom.dg_sectors);
    disc.dsm = static_cast<int16_t>(static_cast<uint16_t>(data_sectors / sectors_per_block - 1));
    disc.exm = static_cast<int16_t>(disc.dsm < 256 ? disc.block_size / 1024 - 1
                                                   : disc.block_size / 2048 - 1);

    const std::size_t dir_bytes = static_cast<std::size_t>(disc.dir_entries) * entry_size;
    disc.boot.reset(new (std::nothrow) uint8_t[secsize + dir_bytes]);
    if (!disc.boot) {
        return DSK_ERR_NOMEM;
    }
    disc.dir = disc.boot.get() + secsize;
    std::memset(disc.dir, user_free, dir_bytes);

    disc.stamps = static_cast<int16_t>(stamps != 0);
    if (disc.stamps) {
        for (int i = 3; i < disc.dir_entries; i += 4) {
            uint8_t* sfcb = disc.dir + entry_size * i;
            std::memset(sfcb, 0, entry_size);
            sfcb[entry_at::user] = user_sfcb;
        }
    }

    std::memset(disc.boot.get(), format_filler, secsize);
    std::memcpy(disc.boot.get(), spec.data(), spec.size());

    DSK_PDRIVER drv = nullptr;
    if (dsk_err_t err = dsk_creat(&drv, filename, type, compress); err != DSK_ERR_OK) {
        return err;
    }
    disc.drv.reset(drv);

    dsk_err_t err = DSK_ERR_OK;
    char text[40];
    for (int t = 0; t < disc.tracks; ++t) {
        std::snprintf(text, sizeof text, "Formatting track %d/%d", t, int{disc.tracks});
        dsk_report(text);
        if (err == DSK_ERR_OK) {
            err =
                dsk_alform(disc.drv.get(), &disc.geom, static_cast<dsk_ltrack_t>(t), format_filler);
        }
    }
    dsk_report("Writing boot sector");
    if (err == DSK_ERR_OK) {
        err = dsk_lwrite(disc.drv.get(), &disc.geom, disc.boot.get(), 0);
    }
    dsk_report_end();
    return err;
}

int cpm_write_dir(out_disc& disc) {
    const std::size_t secsize = disc.geom.dg_secsize;
    const std::size_t sectors_per_block = disc.block_size / secsize;
    const uint8_t* data = disc.dir;
    for (int b = 0; b < disc.dir_blocks; ++b) {
        uint32_t s = cpm_block_lsect(disc, static_cast<uint16_t>(b));
        for (std::size_t k = 0; k < sectors_per_block; ++k) {
            if (dsk_err_t err = dsk_lwrite(disc.drv.get(), &disc.geom, data, s); err != 0) {
                return err;
            }
            ++s;
            data += secsize;
        }
    }
    return ERR_OK;
}

int cpm_close_disc(std::unique_ptr<out_disc> disc) {
    if (!disc) {
        return DSK_ERR_BADPTR;
    }
    const int dir_result = cpm_write_dir(*disc);
    const int close_result = dsk_close_handle(disc->drv);
    return dir_result != ERR_OK ? dir_result : close_result;
}

} // namespace quarneld
