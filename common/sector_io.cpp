// SPDX-License-Identifier: GPL-3.0-or-later
#include "common/sector_io.h"

#include <cstring>
#include <new>

namespace quarneld {

// Moves sectors between LibDsk and the caller's memory, checking sizes before the disc is touched.
// Reads take physical addresses and need this allocation first; writes take logical sector numbers
// and no buffer. A repeated call keeps the buffer already held.
int sector_buffer_alloc(sector_buffer& buf) {
    if (!buf.bytes) {
        buf.bytes.reset(new (std::nothrow) uint8_t[max_sector_bytes]);
    }
    return buf.bytes ? DSK_ERR_OK : DSK_ERR_NOMEM;
}

int sector_read(DSK_PDRIVER drv, const DSK_GEOMETRY& geom, sector_buffer& buf,
                std::span<const phys_sector> sectors, std::span<uint8_t> out) {
    const std::size_t secsize = geom.dg_secsize;
    // The exact match keeps every copy below inside `out`: three 512-byte sectors need 1536 bytes.
    if (!buf.bytes || secsize > max_sector_bytes || out.size() != sectors.size() * secsize) {
        return DSK_ERR_BADPTR;
    }
    uint8_t* dest = out.data();
    for (const phys_sector& s : sectors) {
        if (dsk_err_t err = dsk_pread(drv, &geom, buf.bytes.get(), s.cyl, s.head, s.sector);
            err != DSK_ERR_OK) {
            // Earlier sectors stay in `out`; the failed one's part is untouched.
            return err;
        }
        std::memcpy(dest, buf.bytes.get(), secsize);
        dest += secsize;
    }
    return DSK_ERR_OK;
}

int sector_read_one(DSK_PDRIVER drv, const DSK_GEOMETRY& geom, sector_buffer& buf,
                    const phys_sector& s, std::span<uint8_t> out) {
    const std::size_t secsize = geom.dg_secsize;
    if (!buf.bytes || secsize > max_sector_bytes || out.size() != secsize) {
        return DSK_ERR_BADPTR;
    }
    // Must precede the read, or a driver that writes nothing would leave an earlier sector's bytes
    // to be copied out.
    std::memcpy(buf.bytes.get(), out.data(), secsize);
    const dsk_err_t err = dsk_pread(drv, &geom, buf.bytes.get(), s.cyl, s.head, s.sector);
    std::memcpy(out.data(), buf.bytes.get(), secsize);
    return err;
}

int sector_write(DSK_PDRIVER drv, const DSK_GEOMETRY& geom, uint32_t first,
                 std::span<const uint8_t> data) {
    const std::size_t secsize = geom.dg_secsize;
    // Zero is tested first, since a remainder by zero is undefined.
    if (secsize == 0 || data.size() % secsize != 0) {
        return DSK_ERR_BADPTR;
    }
    for (std::size_t at = 0; at < data.size(); at += secsize) {
        if (dsk_err_t err = dsk_lwrite(drv, &geom, data.data() + at, first); err != DSK_ERR_OK) {
            return err;
        }
        // Keeps step with `at`: 1024 bytes from sector 9 fill 512-byte sectors 9 and 10.
        ++first;
    }
    return DSK_ERR_OK;
}

} // namespace quarneld
