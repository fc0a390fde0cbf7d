// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers for the source reader tests: source images written by the fixture builder and
// opened the way the driver opens them, and the sector reads that LibDsk was asked for.
#pragma once

#include "source/source.h"

#include "dskfault.h"
#include "srcfixture.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace srctest {

namespace sf = srcfixture;

inline sf::layout layout_of(bool cpm) {
    return cpm ? sf::layout::cpm : sf::layout::standard;
}

inline const char* layout_name(bool cpm) {
    return cpm ? "cpm" : "default";
}

// Opens an image that is already on disc, in that layout, without reading its directory.
inline dsk_err_t open_existing(const std::string& path, const char* type, bool cpm,
                               quarneld::src_disc& src) {
    quarneld::src_set_layout(src, quarneld::src_layout_of(cpm));
    if (quarneld::sector_buffer_alloc(src.sector_buf) != DSK_ERR_OK) {
        return DSK_ERR_NOMEM;
    }
    DSK_PDRIVER raw = nullptr;
    const dsk_err_t err = dsk_open(&raw, path.c_str(), type, nullptr);
    src.src_drv.reset(raw);
    return err;
}

// Writes the fixture disc as an image of `type` and opens it into src for the layout the
// disc was built for, with that layout's skew table. Returns the first LibDsk error.
inline dsk_err_t open_image(const sf::disc& d, const std::string& path, const char* type,
                            quarneld::src_disc& src) {
    if (dsk_err_t err = sf::write_image(d, path, type); err != DSK_ERR_OK) {
        return err;
    }
    return open_existing(path, type, d.lay == sf::layout::cpm, src);
}

// One physical sector read: cylinder, head and physical sector number.
struct psect {
    uint32_t cyl = 0;
    uint32_t head = 0;
    uint32_t sec = 0;
    bool operator==(const psect&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const psect& p) {
    return os << "(c" << p.cyl << " h" << p.head << " s" << p.sec << ")";
}

// The dsk_pread calls since the last dskfault::reset(), in order.
inline std::vector<psect> preads() {
    std::vector<psect> out;
    for (const dskfault::record& r : dskfault::log()) {
        if (r.kind == dskfault::call::pread) {
            out.push_back({r.a, r.b, r.c});
        }
    }
    return out;
}

// The reads of these physical sectors of one cylinder, head 0.
inline std::vector<psect> on_cylinder(uint32_t cyl, std::span<const int> sectors) {
    std::vector<psect> out;
    for (int s : sectors) {
        out.push_back({cyl, 0, static_cast<uint32_t>(s)});
    }
    return out;
}

inline bool same_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

} // namespace srctest
