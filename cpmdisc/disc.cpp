// SPDX-License-Identifier: GPL-3.0-or-later
// Creating, formatting and closing the output disc.
#include "cpmdisc/cpmdisc.h"

#include "common/errors.h"
#include "common/sector_io.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace quarneld {

namespace {

// CP/M marks a free directory entry with 0xE5 in its user byte, so the directory blocks of a
// freshly formatted image already read as empty.
constexpr uint8_t format_filler = 0xE5;

// Every sector of the image that `geom` describes, in bytes.
std::size_t image_bytes(const DSK_GEOMETRY& geom) {
    // The first factor is std::size_t, so the whole product is worked out in that width and not in
    // int.
    return std::size_t{geom.dg_cylinders} * geom.dg_heads * geom.dg_sectors * geom.dg_secsize;
}

// Makes the image, formats every track with a progress line each and writes the boot
// sector. After a failed track the rest are still reported but not formatted.
int create_image(out_disc& disc, const disc_request& request) {
    // Set before create runs, because cpm_write_sectors and cpm_close_disc reach the image through
    // ops.
    disc.image.ops = request.image;
    if (int err = disc.image.ops->create(disc.image, request, disc.geom); err != DSK_ERR_OK) {
        return err;
    }

    int err = DSK_ERR_OK;
    char text[40];
    // Tracks are counted from 0, so with 40 tracks the last line reads 39/40.
    for (int t = 0; t < disc.layout.tracks; ++t) {
        std::snprintf(text, sizeof text, "Formatting track %d/%d", t, int{disc.layout.tracks});
        dsk_report(text);
        if (err == DSK_ERR_OK) {
            err = disc.image.ops->format_track(disc.image, disc.geom, t, format_filler);
        }
    }
    dsk_report("Writing boot sector");
    // The boot sector has to follow the formatting, which fills sector 0 along with the rest of
    // its track.
    if (err == DSK_ERR_OK) {
        err = cpm_write_boot(disc);
    }
    dsk_report_end();
    return err;
}

} // namespace

// Block 0 is the first directory block and starts right after the reserved tracks. With one
// reserved track of 9 sectors, 512-byte sectors and 1024-byte blocks, block 3 starts at sector 9 +
// 3 * 2 = 15.
uint32_t cpm_block_lsect(const out_disc& disc, uint16_t block) {
    const auto sectors_per_block =
        static_cast<uint16_t>(disc.layout.block_size / disc.geom.dg_secsize);
    const auto reserved = static_cast<uint16_t>(disc.layout.reserved_tracks * disc.geom.dg_sectors);
    const auto offset = static_cast<uint16_t>(block * sectors_per_block);
    return static_cast<uint32_t>(reserved) + offset;
}

cpm_layout cpm_layout_of(const disc_spec& spec, const DSK_GEOMETRY& geom) {
    cpm_layout l;
    const int sides = spec_sides(spec);
    // Records are 128 bytes, so a shift of 3 gives 1024-byte blocks.
    l.block_size = static_cast<int16_t>(record_size << spec[spec_at::block_shift]);
    l.reserved_tracks = spec[spec_at::reserved_tracks];
    l.tracks = static_cast<uint16_t>(spec[spec_at::cylinders] * sides);
    l.dir_blocks = spec[spec_at::dir_blocks];
    l.dir_entries = static_cast<int16_t>(l.dir_blocks * l.block_size / entry_size);
    const auto sectors_per_block = static_cast<uint16_t>(l.block_size / geom.dg_secsize);
    const auto data_sectors =
        static_cast<uint16_t>((l.tracks - l.reserved_tracks) * geom.dg_sectors);
    // The highest block number, not the number of blocks, and directory blocks count too. 40
    // tracks with 1 reserved and 9 sectors each leave 351 sectors; at 2 per block that is 175
    // whole blocks, so dsm is 174 and the odd sector is unused.
    l.dsm = static_cast<int16_t>(static_cast<uint16_t>(data_sectors / sectors_per_block - 1));
    // An entry holds exm + 1 extents of 16K. Below 256 blocks it has 16 one-byte slots, so 1K
    // blocks give 0 and 2K blocks give 1; from 256 on it has 8 two-byte slots, so 2K blocks give
    // 0.
    l.exm = static_cast<int16_t>(l.dsm < 256 ? l.block_size / 1024 - 1 : l.block_size / 2048 - 1);
    return l;
}

// The smallest buffer that memory_image_create accepts for this spec, or 0 if libdsk rejects the
// spec.
std::size_t cpm_image_bytes(const disc_spec& spec) {
    DSK_GEOMETRY geom{};
    if (dg_pcwgeom(&geom, spec.data()) != DSK_ERR_OK) {
        return 0;
    }
    return image_bytes(geom);
}

int libdsk_image_create(disc_image& image, const disc_request& request,
                        const DSK_GEOMETRY& /*geom*/) {
    DSK_PDRIVER drv = nullptr;
    if (dsk_err_t err = dsk_creat(&drv, request.path, request.type, request.compress);
        err != DSK_ERR_OK) {
        return err;
    }
    // The image owns the handle from here until libdsk_image_close.
    image.drv.reset(drv);
    return DSK_ERR_OK;
}

int libdsk_image_format(disc_image& image, DSK_GEOMETRY& geom, int track, uint8_t filler) {
    return dsk_alform(image.drv.get(), &geom, static_cast<dsk_ltrack_t>(track), filler);
}

int libdsk_image_write(disc_image& image, const DSK_GEOMETRY& geom, uint32_t first,
                       std::span<const uint8_t> data) {
    return sector_write(image.drv.get(), geom, first, data);
}

int libdsk_image_close(disc_image& image) {
    return dsk_close_handle(image.drv);
}

int memory_image_create(disc_image& image, const disc_request& request, const DSK_GEOMETRY& geom) {
    if (request.memory.data() == nullptr || request.memory.size() < image_bytes(geom)) {
        return DSK_ERR_BADPTR;
    }
    // Only a view: the caller keeps the buffer, which must outlive the image's use, and bytes past
    // the image size are left alone.
    image.memory = request.memory.first(image_bytes(geom));
    return DSK_ERR_OK;
}

int memory_image_format(disc_image& image, DSK_GEOMETRY& geom, int track, uint8_t filler) {
    const std::size_t track_bytes = std::size_t{geom.dg_sectors} * geom.dg_secsize;
    // Tracks lie end to end in logical order, the same layout that memory_image_write assumes when
    // it multiplies a sector number by the sector size.
    const std::size_t at = static_cast<std::size_t>(track) * track_bytes;
    if (track < 0 || at + track_bytes > image.memory.size()) {
        return DSK_ERR_NOADDR;
    }
    std::fill_n(image.memory.begin() + static_cast<std::ptrdiff_t>(at), track_bytes, filler);
    return DSK_ERR_OK;
}

int memory_image_write(disc_image& image, const DSK_GEOMETRY& geom, uint32_t first,
                       std::span<const uint8_t> data) {
    const std::size_t secsize = geom.dg_secsize;
    // The zero test comes first because the remainder would otherwise divide by zero. Empty data
    // passes and writes nothing.
    if (secsize == 0 || data.size() % secsize != 0) {
        return DSK_ERR_BADPTR;
    }
    for (std::size_t at = 0; at < data.size(); at += secsize, ++first) {
        const std::size_t to = std::size_t{first} * secsize;
        // Checked sector by sector, so a write that runs off the end has already stored the
        // sectors that fit.
        if (to + secsize > image.memory.size()) {
            return DSK_ERR_NOADDR;
        }
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), secsize,
                    image.memory.begin() + static_cast<std::ptrdiff_t>(to));
    }
    return DSK_ERR_OK;
}

int memory_image_close(disc_image& image) {
    image.memory = {};
    return DSK_ERR_OK;
}

int cpm_write_sectors(out_disc& disc, uint32_t first, std::span<const uint8_t> data) {
    if (disc.image.ops == nullptr) {
        return DSK_ERR_BADPTR; // the disc's creation stopped before it had an image
    }
    return disc.image.ops->write(disc.image, disc.geom, first, data);
}

std::span<uint8_t> cpm_boot_sector(out_disc& disc) {
    return {disc.boot.get(), disc.geom.dg_secsize};
}

int cpm_write_boot(out_disc& disc) {
    return cpm_write_sectors(disc, 0, cpm_boot_sector(disc));
}

// Once the disc is allocated, *result keeps it even when a later step fails, so success shows in
// the return value and not in the pointer.
int cpm_create_disc(std::unique_ptr<out_disc>* result, const disc_request& request) {
    if (result == nullptr || request.spec == nullptr || request.image == nullptr) {
        return DSK_ERR_BADPTR;
    }
    const disc_spec& spec = *request.spec;
    result->reset(new (std::nothrow) out_disc{});
    if (!*result) {
        return DSK_ERR_NOMEM;
    }
    out_disc& disc = **result;
    disc.clock = request.clock;

    if (dsk_err_t err = dg_pcwgeom(&disc.geom, spec.data()); err != DSK_ERR_OK) {
        return err;
    }
    disc.layout = cpm_layout_of(spec, disc.geom);
    // The directory takes blocks 0 to dir_blocks - 1; cpm_flush_block hands out file blocks from
    // here up to dsm.
    disc.next_block = disc.layout.dir_blocks;

    const std::size_t secsize = disc.geom.dg_secsize;
    const std::size_t dir_bytes = static_cast<std::size_t>(disc.layout.dir_entries) * entry_size;
    // One allocation holds the boot sector and then the directory, so disc.dir points into it and
    // is never freed by itself.
    disc.boot.reset(new (std::nothrow) uint8_t[secsize + dir_bytes]);
    if (!disc.boot) {
        return DSK_ERR_NOMEM;
    }
    disc.dir = disc.boot.get() + secsize;
    std::memset(disc.dir, user_free, dir_bytes);

    disc.stamps = static_cast<int16_t>(request.stamps);
    if (disc.stamps) {
        // Entries 3, 7, 11 and so on hold the stamps of the three entries before them. Their user
        // byte keeps cpm_find_free from giving them to files, and cpm_open_write looks for it to
        // find a file's stamp slot.
        for (int i = 3; i < disc.layout.dir_entries; i += 4) {
            uint8_t* sfcb = disc.dir + entry_size * i;
            std::memset(sfcb, 0, entry_size);
            sfcb[entry_at::user] = user_sfcb;
        }
    }

    std::memset(disc.boot.get(), format_filler, secsize);
    std::memcpy(disc.boot.get(), spec.data(), spec.size());

    // The directory stays in memory only; cpm_write_dir puts it on the image.
    return create_image(disc, request);
}

// Stops at the first block that fails, leaving the later ones unwritten.
int cpm_write_dir(out_disc& disc) {
    const std::size_t block_size = static_cast<std::size_t>(disc.layout.block_size);
    for (int b = 0; b < disc.layout.dir_blocks; ++b) {
        const std::span<const uint8_t> data(disc.dir + block_size * static_cast<std::size_t>(b),
                                            block_size);
        if (int err =
                cpm_write_sectors(disc, cpm_block_lsect(disc, static_cast<uint16_t>(b)), data);
            err != DSK_ERR_OK) {
            return err;
        }
    }
    return ERR_OK;
}

// Frees the disc whatever the result. Close its files first: they point into the disc, and their
// last flush still changes the directory written here.
int cpm_close_disc(std::unique_ptr<out_disc> disc) {
    if (!disc) {
        return DSK_ERR_BADPTR;
    }
    const int dir_result = cpm_write_dir(*disc);
    // The image is closed even after a failed directory write, but the earlier error is the one
    // returned.
    const int close_result =
        disc->image.ops != nullptr ? disc->image.ops->close(disc->image) : DSK_ERR_OK;
    return dir_result != ERR_OK ? dir_result : close_result;
}

} // namespace quarneld
