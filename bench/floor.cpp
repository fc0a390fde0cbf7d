// SPDX-License-Identifier: GPL-3.0-or-later
// The floor of a conversion: only the LibDsk calls that converting a source disc needs, and
// nothing else. It opens the source (type detected), reads the directory track and every
// block that a file uses, each sector once, creates the output image, formats each track,
// writes each sector the converted disc needs once (system area, file data, directory) and
// closes both images. No names, no headers, no datestamps, no directory entries: the bytes
// written are whatever was read, so the time it takes is what LibDsk itself costs.
//
//   floor [-720|-dos] [-xlt] [-otype TYPE] SOURCE OUTPUT
//
// -720 (or -dos, which also writes the DOS boot record, FATs and root directory) makes the
// 720K disc; without it, the default 180K disc. -xlt counts the 128-byte header that each
// file then gains. TYPE is the output image type, dsk unless named.

#include <cstddef> // libdsk.h uses size_t without including <stddef.h>

#include <libdsk.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// The source disc: 40 cylinders, one head, sixteen 256-byte sectors numbered from 0; the
// directory fills cylinder 4 and block 0 starts there; sector index i of a track is physical
// sector 7i mod 16.
constexpr int src_sectors = 16;
constexpr int src_secsize = 256;
constexpr int src_dir_cyl = 4;
constexpr int src_skew = 7;
constexpr int src_block_sectors = 4;
constexpr int src_block_size = src_block_sectors * src_secsize;
constexpr int src_blocks = 144;
constexpr int dir_entries = 128;
constexpr int entry_size = 32;
constexpr int entry_user = 0;
constexpr int entry_key = 12; // user, name and type
constexpr int entry_ex = 12;
constexpr int entry_rc = 15;
constexpr int entry_al = 16;
constexpr int al_slots = 16;
constexpr int record_size = 128;
constexpr int max_user = 15;
constexpr int plus3_header = 128;

const DSK_GEOMETRY src_geom = {SIDES_ALT, 40, 1,  src_sectors, 0, src_secsize,
                               RATE_SD,   12, 23, 0,           1, 1};

// The output discs, and where their parts lie in logical sectors.
struct out_shape {
    std::array<uint8_t, 10> spec;
    int block_size;
    int system_sectors; // sectors written ahead of the directory (boot; with -dos, DOS tables)
    int dir_first;      // first directory sector
    int dir_sectors;
};
constexpr out_shape shape_default{{0, 0, 40, 9, 2, 1, 3, 6, 42, 82}, 1024, 1, 9, 12};
constexpr out_shape shape_720{{3, 0x81, 80, 9, 2, 2, 4, 4, 42, 82}, 2048, 1, 18, 16};
constexpr int dos_system_sectors = 14; // boot record, two FATs of 3, root directory of 7

int fail(const char* what, dsk_err_t err) {
    std::fprintf(stderr, "floor: %s: %s\n", what, dsk_strerror(err));
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    out_shape shape = shape_default;
    const char* otype = "dsk";
    bool xlt = false;
    const char* files[2] = {nullptr, nullptr};
    int nfiles = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-720") == 0) {
            shape = shape_720;
        } else if (std::strcmp(argv[i], "-dos") == 0) {
            shape = shape_720;
            shape.system_sectors = dos_system_sectors;
        } else if (std::strcmp(argv[i], "-xlt") == 0) {
            xlt = true;
        } else if (std::strcmp(argv[i], "-otype") == 0 && i + 1 < argc) {
            otype = argv[++i];
        } else if (nfiles < 2) {
            files[nfiles++] = argv[i];
        } else {
            nfiles = 3;
        }
    }
    if (nfiles != 2) {
        std::fprintf(stderr, "usage: floor [-720|-dos] [-xlt] [-otype TYPE] SOURCE OUTPUT\n");
        return 1;
    }

    DSK_PDRIVER src = nullptr;
    if (dsk_err_t err = dsk_open(&src, files[0], nullptr, nullptr); err != DSK_ERR_OK) {
        return fail("open", err);
    }
    std::array<uint16_t, src_sectors> skew{};
    for (int i = 0; i < src_sectors; ++i) {
        skew[i] = static_cast<uint16_t>((src_skew * i) % src_sectors);
    }
    std::array<uint8_t, src_sectors * src_secsize> dir{};
    for (int i = 0; i < src_sectors; ++i) {
        if (dsk_err_t err =
                dsk_pread(src, &src_geom, dir.data() + i * src_secsize, src_dir_cyl, 0, skew[i]);
            err != DSK_ERR_OK) {
            return fail("read", err);
        }
    }

    // Every block a file uses, read once.
    static std::array<uint8_t, src_blocks * src_block_size> data;
    std::size_t data_len = 0;
    std::array<bool, src_blocks> seen{};
    for (int e = 0; e < dir_entries; ++e) {
        const uint8_t* ent = dir.data() + e * entry_size;
        if (ent[entry_user] > max_user) {
            continue;
        }
        for (int s = 0; s < al_slots; ++s) {
            const int b = ent[entry_al + s];
            if (b == 0 || b >= src_blocks || seen[b]) {
                continue;
            }
            seen[b] = true;
            const std::size_t at = data_len;
            data_len += src_block_size;
            const int lsect = src_dir_cyl * src_sectors + b * src_block_sectors;
            for (int k = 0; k < src_block_sectors; ++k) {
                const int l = lsect + k;
                if (dsk_err_t err = dsk_pread(src, &src_geom, data.data() + at + k * src_secsize,
                                              static_cast<dsk_pcyl_t>(l / src_sectors), 0,
                                              skew[l % src_sectors]);
                    err != DSK_ERR_OK) {
                    return fail("read", err);
                }
            }
        }
    }
    // The output blocks the files need: each file starts a block of its own, and with -xlt
    // its short header becomes a 128-byte one.
    long out_blocks = 0;
    for (int e = 0; e < dir_entries; ++e) {
        const uint8_t* ent = dir.data() + e * entry_size;
        if (ent[entry_user] > max_user || ent[entry_ex] != 0) {
            continue;
        }
        long bytes = xlt ? plus3_header : 0;
        for (int f = 0; f < dir_entries; ++f) {
            const uint8_t* x = dir.data() + f * entry_size;
            if (std::memcmp(x, ent, entry_key) == 0) {
                bytes += x[entry_rc] * record_size;
            }
        }
        out_blocks += (bytes + shape.block_size - 1) / shape.block_size;
    }

    DSK_GEOMETRY geom{};
    if (dsk_err_t err = dg_pcwgeom(&geom, shape.spec.data()); err != DSK_ERR_OK) {
        return fail("geometry", err);
    }
    DSK_PDRIVER out = nullptr;
    if (dsk_err_t err = dsk_creat(&out, files[1], otype, nullptr); err != DSK_ERR_OK) {
        return fail("create", err);
    }
    const int tracks = shape.spec[2] * ((shape.spec[1] & 3) != 0 ? 2 : 1);
    for (int t = 0; t < tracks; ++t) {
        if (dsk_err_t err = dsk_alform(out, &geom, static_cast<dsk_ltrack_t>(t), 0xE5);
            err != DSK_ERR_OK) {
            return fail("format", err);
        }
    }

    static std::array<uint8_t, 512> sector{};
    if (geom.dg_secsize != sector.size()) {
        return fail("geometry", DSK_ERR_BADFMT);
    }
    auto write = [&](const uint8_t* p, dsk_lsect_t l) {
        return dsk_lwrite(out, &geom, p != nullptr ? p : sector.data(), l);
    };
    for (int s = 0; s < shape.system_sectors; ++s) {
        if (dsk_err_t err = write(nullptr, static_cast<dsk_lsect_t>(s)); err != DSK_ERR_OK) {
            return fail("write", err);
        }
    }
    const long data_first = shape.dir_first + shape.dir_sectors;
    const long data_sectors = out_blocks * (shape.block_size / static_cast<long>(geom.dg_secsize));
    for (long s = 0; s < data_sectors; ++s) {
        const std::size_t at = static_cast<std::size_t>(s) * geom.dg_secsize;
        const uint8_t* p = at + geom.dg_secsize <= data_len ? data.data() + at : nullptr;
        if (dsk_err_t err = write(p, static_cast<dsk_lsect_t>(data_first + s)); err != DSK_ERR_OK) {
            return fail("write", err);
        }
    }
    for (int s = 0; s < shape.dir_sectors; ++s) {
        if (dsk_err_t err = write(dir.data(), static_cast<dsk_lsect_t>(shape.dir_first + s));
            err != DSK_ERR_OK) {
            return fail("write", err);
        }
    }
    dsk_close(&src);
    if (dsk_err_t err = dsk_close(&out); err != DSK_ERR_OK) {
        return fail("close", err);
    }
    return 0;
}
