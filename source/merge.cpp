// SPDX-License-Identifier: GPL-3.0-or-later
// Several dumps of one disc merged sector by sector: every input read whole, each sector's
// record the first clean read in input order, put into the source's own records.
#include "source/source.h"

#include "common/errors.h"

#include <algorithm>
#include <cstdio>
#include <new>

namespace quarneld {

namespace {

phys_sector sector_at(int index) {
    return {static_cast<dsk_pcyl_t>(index / src_sectors), 0,
            static_cast<dsk_psect_t>(index % src_sectors)};
}

void copy_name(const char* name, std::array<char, 32>& to) {
    to.fill('\0');
    if (name != nullptr) {
        std::snprintf(to.data(), to.size(), "%s", name);
    }
}

// A directory track of a layout as an image holds it, a sector it did not read clean taken
// as unused; false when one was not.
bool dir_track_of(const src_merge_image& in, const src_layout& layout,
                  std::span<uint8_t, src_track_bytes> dir) {
    const skew_map skew = make_skew_table(layout);
    const int track = layout.dir_track;
    bool whole = true;
    for (int i = 0; i < src_sectors; ++i) {
        const src_sector& c = in.sectors[static_cast<std::size_t>(track * src_sectors + skew[i])];
        const auto to = dir.subspan(static_cast<std::size_t>(i) * src_sector_size, src_sector_size);
        if (c.code == DSK_ERR_OK) {
            std::copy(c.bytes.begin(), c.bytes.end(), to.begin());
        } else {
            std::fill(to.begin(), to.end(), src_user_free);
            whole = false;
        }
    }
    return whole;
}

// The source's no-directory check, made on a merge image's own sectors.
bool holds_no_directory(const src_merge_image& in, const src_layout& layout) {
    std::array<uint8_t, src_track_bytes> dir{};
    dir_track_of(in, layout, dir);
    int other_files = 0;
    if (src_count_files(dir, layout) == 0) {
        std::array<uint8_t, src_track_bytes> other{};
        if (dir_track_of(in, src_other_layout(layout), other)) {
            other_files = src_count_files(other, src_other_layout(layout));
        }
    }
    return src_holds_no_directory(dir, layout, other_files);
}

// The record of sector `index` in input k: 0 the source, 1.. the merge images.
const src_sector& record_of(const src_disc& src, int k, int index) {
    const auto at = static_cast<std::size_t>(index);
    return k == 0 ? src.sector_cache[at]
                  : src.merge_images[static_cast<std::size_t>(k - 1)]->sectors[at];
}

} // namespace

int src_merge_add(src_disc& src, const char* path) {
    if (!src.merging || !src.sector_cache || !src.sector_buf.bytes) {
        return DSK_ERR_BADPTR;
    }
    if (src.merge_count >= max_merge_images) {
        return DSK_ERR_BADPARM;
    }
    auto& slot = src.merge_images[static_cast<std::size_t>(src.merge_count)];
    slot.reset(new (std::nothrow) src_merge_image);
    if (!slot) {
        return DSK_ERR_NOMEM;
    }
    src_merge_image& in = *slot;
    in.sectors.reset(new (std::nothrow) src_sector[src_disc_sectors]);
    if (!in.sectors) {
        return DSK_ERR_NOMEM;
    }
    // -itype and -icomp name the source's type only: a merge image's are detected.
    if (int err = src_open_image(path, nullptr, nullptr, src.private_folder, src_private_merge_name,
                                 in.private_image, in.container, in.drv);
        err != DSK_ERR_OK) {
        return err;
    }
    DSK_PDRIVER drv = in.drv.get();
    copy_name(dsk_drvname(drv), in.type);
    copy_name(dsk_compname(drv), in.compression);
    in.odd_raw_size = src_odd_raw_size(drv, in.private_image);
    bool any_clean = false;
    for (int i = 0; i < src_disc_sectors; ++i) {
        src_sector& c = in.sectors[static_cast<std::size_t>(i)];
        src_read_record(drv, in.container, src.sector_buf, src_tells_weak(src), sector_at(i), c);
        any_clean = any_clean || c.code == DSK_ERR_OK;
    }
    // Every answer of this image is in its records now: it is closed, and its private copy
    // goes, so that the next merge image's copy can take the same name.
    [[maybe_unused]] const int closed = dsk_close_handle(in.drv);
    src_release_private_source(in.private_image);
    // An image of another shape gives none of the source disc's sectors.
    if (!any_clean) {
        return in.sectors[0].code;
    }
    // Two clean reads of one directory sector that differ: another disc, or another state of
    // it, whose sectors must not be mixed with the source's.
    const int track = src_dir_track(src);
    for (int i = track * src_sectors; i < (track + 1) * src_sectors; ++i) {
        const src_sector& a = src.sector_cache[static_cast<std::size_t>(i)];
        const src_sector& b = in.sectors[static_cast<std::size_t>(i)];
        if (a.code == DSK_ERR_OK && b.code == DSK_ERR_OK && a.bytes != b.bytes) {
            return ERR_MERGE_OTHER_DISC;
        }
    }
    in.no_directory = holds_no_directory(in, *src.layout);
    ++src.merge_count;
    return DSK_ERR_OK;
}

int src_merge_finish(src_disc& src) {
    if (!src.merging || !src.sector_cache) {
        return DSK_ERR_BADPTR;
    }
    const int inputs = 1 + src.merge_count;
    src.conflict_count = 0;
    for (int i = 0; i < src_disc_sectors; ++i) {
        int clean = src_from_none;
        int data_error = src_from_none;
        bool conflict = false;
        for (int k = 0; k < inputs; ++k) {
            const src_sector& c = record_of(src, k, i);
            if (c.code == DSK_ERR_DATAERR && data_error == src_from_none) {
                data_error = k;
            }
            if (c.code != DSK_ERR_OK) {
                continue;
            }
            if (clean == src_from_none) {
                clean = k;
            } else if (!conflict && c.bytes != record_of(src, clean, i).bytes) {
                conflict = true;
                src.conflicts[static_cast<std::size_t>(src.conflict_count++)] = {sector_at(i),
                                                                                 clean, k};
            }
        }
        const int kept = clean != src_from_none ? clean : std::max(data_error, 0);
        src_sector& mine = src.sector_cache[static_cast<std::size_t>(i)];
        if (kept != 0) {
            mine = record_of(src, kept, i);
        }
        mine.from = static_cast<int8_t>(clean);
    }
    src.merging = false;
    return src_read_dir(src);
}

} // namespace quarneld
