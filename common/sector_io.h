// SPDX-License-Identifier: GPL-3.0-or-later
// Sector I/O: the only place that reads or writes disc sectors through LibDsk.
//
// Reads go through a bounce buffer large enough for any sector that any LibDsk driver or
// image format can hand back, whatever sector size the geometry asks for (the folder-as-disc
// driver, for one, always writes 512 bytes). Only the geometry's sector size is then taken
// from it, so no driver can write past memory of ours.
#pragma once

#include "common/libdsk.h"

#include <cstdint>
#include <memory>
#include <span>

namespace quarneld {

// The largest sector a LibDsk driver can deliver: size code 9 is 64K.
inline constexpr std::size_t max_sector_bytes = 64 * 1024;

// The bounce buffer for physical sector reads, held once by whoever reads.
struct sector_buffer {
    std::unique_ptr<uint8_t[]> bytes; // max_sector_bytes, or null when not allocated
};

// Allocates the bounce buffer. DSK_ERR_NOMEM when memory runs out.
int sector_buffer_alloc(sector_buffer& buf);

// One physical sector address.
struct phys_sector {
    dsk_pcyl_t cyl = 0;
    dsk_phead_t head = 0;
    dsk_psect_t sector = 0;
};

// Reads the sectors in order, each dg_secsize bytes, into consecutive parts of `out` (which
// holds exactly sectors.size() * dg_secsize bytes). The first failure is returned and the
// later sectors are not read.
int sector_read(DSK_PDRIVER drv, const DSK_GEOMETRY& geom, sector_buffer& buf,
                std::span<const phys_sector> sectors, std::span<uint8_t> out);

// Reads one physical sector into `out` (exactly dg_secsize bytes) and gives LibDsk's result.
// `out` is written whatever the result, with what the driver left in the bounce buffer; the
// buffer starts out holding `out`'s own bytes, so where a failing driver writes nothing, `out`
// keeps what it held. For a reader that carries on past a sector that cannot be read.
int sector_read_one(DSK_PDRIVER drv, const DSK_GEOMETRY& geom, sector_buffer& buf,
                    const phys_sector& s, std::span<uint8_t> out);

// Writes `data` (a whole number of sectors) to consecutive logical sectors from `first`, one
// sector at a time. The first failure is returned and the later sectors are not written.
int sector_write(DSK_PDRIVER drv, const DSK_GEOMETRY& geom, uint32_t first,
                 std::span<const uint8_t> data);

} // namespace quarneld
