// SPDX-License-Identifier: GPL-3.0-or-later
// mkcontainerseeds SAMPLE DIR: writes the seed corpus of the container fuzzer into DIR.
//
// The sample source disc SAMPLE is written through LibDsk in every image type LibDsk can
// create, plain and sq-compressed; then the sample's bytes on discs of other sector sizes
// (a 720K and a 180K PCW disc, a disc of 512-byte sectors numbered from 0, an 800K disc of
// 1024-byte sectors), in DSK and EDSK; then DSK and EDSK copies of the sample with odd track
// headers on the directory track. Each image becomes one input with the type detected and
// one with the type named; the DSK sample also comes with a few other option sets.
#include "container_input.h"
#include "cpcemu_format.h"
#include "srcfixture.h"

#include "common/libdsk.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace sf = srcfixture;
namespace bit = fuzzcont::opt_bit;

using bytes = std::vector<uint8_t>;

// The types LibDsk 1.5.9 creates image files of (myz80, simh and nanowasp have geometries of
// their own and do not hold this disc; creating an apridisk image crashes LibDsk).
constexpr const char* creatable_types[] = {"dsk",     "edsk", "raw", "rawoo", "rawob",
                                           "logical", "ldbs", "imd", "tele",  "copyqm",
                                           "ydsk",    "sap",  "jv3", "qrst",  "cfi"};

constexpr int patched_track = 4; // the directory track of the default layout

struct writer {
    fs::path dir;
    int written = 0;
    int failed = 0;

    void seed(const std::string& name, const bytes& input) {
        std::ofstream out(dir / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(input.data()),
                  static_cast<std::streamsize>(input.size()));
        if (!out) {
            std::fprintf(stderr, "mkcontainerseeds: cannot write %s\n", (dir / name).c_str());
            ++failed;
            return;
        }
        ++written;
    }

    // The image with its type detected, and with its type (and compression) named.
    void both(const std::string& name, const char* type, bool sq, const bytes& image) {
        seed(name + "-detected", fuzzcont::encode_input(0, "", image));
        const uint8_t named = bit::named_itype | (sq ? bit::icomp_sq : 0);
        seed(name + "-named", fuzzcont::encode_input(named, type, image));
    }

    void fail(const std::string& what, dsk_err_t err) {
        std::fprintf(stderr, "mkcontainerseeds: %s: %s\n", what.c_str(), dsk_strerror(err));
        ++failed;
    }
};

bytes read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The sample's sectors in physical order, read with the source geometry.
dsk_err_t read_sample(const char* path, bytes& image) {
    DSK_GEOMETRY g = sf::geometry();
    DSK_PDRIVER raw = nullptr;
    if (dsk_err_t err = dsk_open(&raw, path, nullptr, nullptr); err != DSK_ERR_OK) {
        return err;
    }
    dsk_handle drv(raw);
    image.assign(sf::image_size, sf::filler);
    for (dsk_pcyl_t c = 0; c < g.dg_cylinders; ++c) {
        for (dsk_psect_t s = 0; s < g.dg_sectors; ++s) {
            uint8_t* at = image.data() + (c * g.dg_sectors + s) * g.dg_secsize;
            if (dsk_err_t err = dsk_pread(drv.get(), &g, at, c, 0, g.dg_secbase + s);
                err != DSK_ERR_OK) {
                return err;
            }
        }
    }
    return dsk_close_handle(drv);
}

// An image of type and compression `comp` (null: none) with geometry g: every track
// formatted, then every sector written with the next bytes of `data` (0xE5 past its end).
dsk_err_t write_disc(const fs::path& path, const char* type, const char* comp, DSK_GEOMETRY g,
                     const bytes& data) {
    DSK_PDRIVER raw = nullptr;
    if (dsk_err_t err = dsk_creat(&raw, path.c_str(), type, comp); err != DSK_ERR_OK) {
        return err;
    }
    dsk_handle drv(raw);
    bytes sector(g.dg_secsize);
    std::size_t at = 0;
    for (dsk_pcyl_t c = 0; c < g.dg_cylinders; ++c) {
        for (dsk_phead_t h = 0; h < g.dg_heads; ++h) {
            if (dsk_err_t err = dsk_apform(drv.get(), &g, c, h, sf::filler); err != DSK_ERR_OK) {
                return err;
            }
            for (dsk_psect_t s = 0; s < g.dg_sectors; ++s) {
                std::fill(sector.begin(), sector.end(), sf::filler);
                if (at < data.size()) {
                    const std::size_t n = std::min(sector.size(), data.size() - at);
                    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), n, sector.begin());
                }
                at += sector.size();
                if (dsk_err_t err =
                        dsk_pwrite(drv.get(), &g, sector.data(), c, h, g.dg_secbase + s);
                    err != DSK_ERR_OK) {
                    return err;
                }
            }
        }
    }
    return dsk_close_handle(drv);
}

// Writes the disc to a scratch file in the corpus folder and takes its bytes.
bool make_image(writer& w, const std::string& what, const char* type, const char* comp,
                const DSK_GEOMETRY& g, const bytes& data, bytes& image) {
    // A name without a folder: the sq header keeps the name it was made under.
    const fs::path scratch = "scratch-" + what;
    const dsk_err_t err = write_disc(scratch, type, comp, g, data);
    image = read_bytes(scratch);
    std::error_code ec;
    fs::remove(scratch, ec);
    if (err != DSK_ERR_OK || image.empty()) {
        w.fail("writing " + what, err);
        return false;
    }
    return true;
}

// Offset of track t's information block in a DSK or EDSK file, or 0 if the file has none.
std::size_t track_offset(const bytes& f, bool edsk, int t) {
    std::size_t at = cpcemu::info_block;
    for (int i = 0; i < t; ++i) {
        at += edsk ? f[cpcemu::edsk_track_sizes_at + static_cast<std::size_t>(i)] *
                         cpcemu::edsk_size_unit
                   : static_cast<std::size_t>(f[cpcemu::dsk_track_size_at] |
                                              f[cpcemu::dsk_track_size_at + 1] << 8);
    }
    return at + cpcemu::info_block <= f.size() ? at : 0;
}

// The sample with its directory track's header changed as the patch says.
using patch_fn = void (*)(bytes& f, bool edsk, std::size_t track);

void set_size_code(bytes& f, std::size_t track, uint8_t code) {
    f[track + cpcemu::track_size_code_at] = code;
    for (std::size_t s = 0; s < f[track + cpcemu::track_sectors_at]; ++s) {
        f[track + cpcemu::sector_info_at + s * cpcemu::sector_info_size + cpcemu::sector_info_n] =
            code;
    }
}

void size_code_6(bytes& f, bool, std::size_t track) {
    set_size_code(f, track, 6);
}
void size_code_7(bytes& f, bool, std::size_t track) {
    set_size_code(f, track, 7);
}
// 29 sectors fill the 256-byte track information block to its last byte.
void sectors_29(bytes& f, bool, std::size_t track) {
    f[track + cpcemu::track_sectors_at] = 29;
}
void track_past_end(bytes& f, bool edsk, std::size_t) {
    if (edsk) {
        f[cpcemu::edsk_track_sizes_at + patched_track] = 0xFF;
    } else {
        f[cpcemu::dsk_track_size_at] = 0x00;
        f[cpcemu::dsk_track_size_at + 1] = 0xFF;
    }
}
void tracks_255(bytes& f, bool, std::size_t) {
    f[cpcemu::disc_tracks_at] = 0xFF;
}
void sides_2(bytes& f, bool, std::size_t) {
    f[cpcemu::disc_sides_at] = 2;
}
void sector_length_64k(bytes& f, bool edsk, std::size_t track) {
    if (edsk) {
        f[track + cpcemu::sector_info_at + cpcemu::sector_info_length] = 0xFF;
        f[track + cpcemu::sector_info_at + cpcemu::sector_info_length + 1] = 0xFF;
    }
}

struct patch {
    const char* name;
    patch_fn apply;
};

constexpr patch patches[] = {
    {"size-code-6", size_code_6},
    {"size-code-7", size_code_7},
    {"sectors-29", sectors_29},
    {"track-past-end", track_past_end},
    {"tracks-255", tracks_255},
    {"sides-2", sides_2},
    {"sector-length-64k", sector_length_64k},
};

void sample_in_every_type(writer& w, const bytes& sample) {
    for (const char* type : creatable_types) {
        for (const char* comp : {static_cast<const char*>(nullptr), "sq"}) {
            const std::string name = std::string("sample-") + type + (comp ? "-sq" : "");
            bytes image;
            if (make_image(w, name, type, comp, sf::geometry(), sample, image)) {
                w.both(name, type, comp != nullptr, image);
            }
        }
    }
}

void sample_with_options(writer& w, const bytes& sample) {
    bytes image;
    if (!make_image(w, "options", "dsk", nullptr, sf::geometry(), sample, image)) {
        return;
    }
    constexpr struct {
        const char* name;
        uint8_t options;
    } runs[] = {
        {"cpm", bit::cpm},
        {"180", bit::size180},
        {"720-xlt", bit::size720 | bit::xlt},
        {"dos-xlt-dsk", bit::dos | bit::xlt | bit::otype_dsk},
        {"180-dos", bit::size180 | bit::dos},
        {"sq-not-compressed", bit::icomp_sq},
    };
    for (const auto& r : runs) {
        w.seed(std::string("sample-dsk-") + r.name, fuzzcont::encode_input(r.options, "", image));
    }
}

void other_sector_sizes(writer& w, const bytes& sample) {
    struct shape {
        const char* name;
        DSK_GEOMETRY geom;
    };
    std::vector<shape> shapes;
    for (auto [name, format] : {std::pair{"pcw720", FMT_720K}, std::pair{"pcw180", FMT_180K},
                                std::pair{"acorn800", FMT_ACORN800}}) {
        DSK_GEOMETRY g{};
        if (dsk_err_t err = dg_stdformat(&g, format, nullptr, nullptr); err != DSK_ERR_OK) {
            w.fail(std::string("format ") + name, err);
            continue;
        }
        shapes.push_back({name, g});
    }
    // The source's own shape but for 512-byte sectors: eight a track, numbered from 0.
    DSK_GEOMETRY g512 = sf::geometry();
    g512.dg_secsize = 512;
    g512.dg_sectors = 8;
    shapes.push_back({"sectors512", g512});

    for (const shape& s : shapes) {
        for (const char* type : {"dsk", "edsk"}) {
            const std::string name = std::string(s.name) + "-" + type;
            bytes image;
            if (make_image(w, name, type, nullptr, s.geom, sample, image)) {
                w.both(name, type, false, image);
            }
        }
    }
}

void odd_track_headers(writer& w, const bytes& sample) {
    for (const char* type : {"dsk", "edsk"}) {
        const bool edsk = std::string(type) == "edsk";
        bytes image;
        if (!make_image(w, std::string("odd-") + type, type, nullptr, sf::geometry(), sample,
                        image)) {
            continue;
        }
        const std::size_t track = track_offset(image, edsk, patched_track);
        if (track == 0) {
            std::fprintf(stderr, "mkcontainerseeds: the %s sample has no track %d\n", type,
                         patched_track);
            ++w.failed;
            continue;
        }
        for (const patch& p : patches) {
            if (p.apply == sector_length_64k && !edsk) {
                continue; // DSK keeps no per-sector length
            }
            bytes odd = image;
            p.apply(odd, edsk, track);
            w.both(std::string(type) + "-" + p.name, type, false, odd);
        }
    }
}

void quiet_report(const char*) {}
void quiet_report_end() {}

} // namespace

// The image types that record when they were made (IMD, CopyQM, QRST) take the time from
// LibDsk's call of time(); this one, found before the C library's, gives them all one fixed
// moment, so that the corpus, and with it the fuzzer's fixed run, is the same every day.
extern "C" time_t time(time_t* t) {
    constexpr time_t made = 946684800; // 2000-01-01 00:00:00 UTC
    if (t != nullptr) {
        *t = made;
    }
    return made;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: mkcontainerseeds SAMPLE DIR\n");
        return 2;
    }
    dsk_reportfunc_set(quiet_report, quiet_report_end);
    writer w{argv[2]};
    std::error_code ec;
    fs::create_directories(w.dir, ec);
    const fs::path sample_path = fs::absolute(argv[1]);
    fs::current_path(w.dir, ec);
    if (ec) {
        std::fprintf(stderr, "mkcontainerseeds: cannot enter %s\n", w.dir.c_str());
        return 1;
    }
    w.dir = "."; // the seeds go where the scratch images are made
    bytes sample;
    if (dsk_err_t err = read_sample(sample_path.c_str(), sample); err != DSK_ERR_OK) {
        std::fprintf(stderr, "mkcontainerseeds: cannot read %s: %s\n", argv[1], dsk_strerror(err));
        return 1;
    }
    sample_in_every_type(w, sample);
    sample_with_options(w, sample);
    other_sector_sizes(w, sample);
    odd_track_headers(w, sample);
    std::printf("mkcontainerseeds: %d seeds in %s\n", w.written, argv[2]);
    return w.failed == 0 ? 0 : 1;
}
