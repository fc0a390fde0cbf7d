// SPDX-License-Identifier: GPL-3.0-or-later
#include "conversion_case.h"

#include "common/bytes.h"
#include "common/errors.h"
#include "common/libdsk.h"
#include "dosoverlay/dosoverlay.h"
#include "le_bytes.h"
#include "source/source.h"
#include "srcfixture.h"
#include "testutil.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <set>
#include <unistd.h>

namespace fuzzconv {

namespace {

using quarneld::disc_spec;
using quarneld::out_disc;
namespace entry_at = quarneld::entry_at;
namespace spec_at = quarneld::spec_at;

constexpr uint8_t filler = srcfixture::filler;
constexpr int src_sector_size = srcfixture::sector_size;
constexpr int src_sectors_per_track = srcfixture::sectors_per_track;
constexpr int src_sectors_per_block = srcfixture::sectors_per_block;
// Blocks are numbered from the start of the directory, so the first block that can hold file data
// has the number of directory blocks as its own number.
constexpr int src_first_file_block = srcfixture::dir_blocks;

// A fixed moment, so that every run of one input writes the same image.
constexpr std::time_t fixed_epoch = testutil::fixed_epoch;

// Byte offset of source logical sector L in a raw image of the layout.
std::size_t source_offset(srcfixture::layout lay, int logical) {
    // Only the position within a track is skewed; the track stays the same. With 9 sectors and a
    // skew of 5, logical sectors 0, 1 and 2 would lie at 0, 5 and 1. put_source_sector uses this
    // for writing, so the reader under test has to undo the same order.
    const srcfixture::layout_facts f = srcfixture::facts(lay);
    const int cylinder = logical / src_sectors_per_track;
    const int physical = (f.skew * (logical % src_sectors_per_track)) % src_sectors_per_track;
    return static_cast<std::size_t>(cylinder * src_sectors_per_track + physical) * src_sector_size;
}

// Copies at most one sector. A shorter span leaves the rest of the sector as it was, which for
// decode_input means filler bytes. The image must already reach past this sector, so the image is
// cut short only after all sectors are placed.
void put_source_sector(std::vector<uint8_t>& image, srcfixture::layout lay, int logical,
                       std::span<const uint8_t> bytes) {
    const std::size_t at = source_offset(lay, logical);
    std::copy(bytes.begin(), bytes.begin() + std::min<std::size_t>(bytes.size(), src_sector_size),
              image.begin() + static_cast<std::ptrdiff_t>(at));
}

// The output disc's shape, worked out from its disc specification alone.
struct cpm_shape {
    int block_size;
    int dir_blocks;
    // The highest block number, one less than the number of blocks.
    int dsm;
    int sector_size;
    int sectors_per_track;
    // Sectors before block 0, and so also the logical sector at which the directory starts.
    int reserved_sectors;
    bool wide_al; // two-byte block numbers
    int slots;    // block slots in one entry
};

// Recomputes the shape from the raw specification bytes, so that check_cpm_directory has something
// independent to hold the program's own layout against. Example: 40 one-sided cylinders of 9
// sectors of 512 bytes, one track reserved, leave 351 * 512 = 179712 data bytes; with 1024-byte
// blocks that is 175 whole blocks and a dsm of 174.
cpm_shape shape_of(const disc_spec& spec) {
    cpm_shape s{};
    const int sides = (spec[spec_at::sidedness] & 0x03) != 0 ? 2 : 1;
    // Sizes are stored as shifts of 128: 2 stands for 512 bytes, 3 for 1024 and 4 for 2048.
    s.sector_size = 128 << spec[spec_at::sector_shift];
    s.block_size = 128 << spec[spec_at::block_shift];
    s.sectors_per_track = spec[spec_at::sectors];
    s.dir_blocks = spec[spec_at::dir_blocks];
    const int tracks = spec[spec_at::cylinders] * sides;
    s.reserved_sectors = spec[spec_at::reserved_tracks] * s.sectors_per_track;
    const int data_bytes = (tracks * s.sectors_per_track - s.reserved_sectors) * s.sector_size;
    s.dsm = data_bytes / s.block_size - 1;
    // From dsm 256 on, the highest block number no longer fits in one byte. The block list of an
    // entry stays 16 bytes long, so it then holds 8 numbers instead of 16.
    s.wide_al = s.dsm >= 256;
    s.slots = s.wide_al ? 8 : 16;
    return s;
}

// Wide numbers are stored low byte first: 0x2C 0x01 is block 300. A result of 0 means an empty
// slot, since block 0 belongs to the directory.
int al_slot(const cpm_shape& s, const uint8_t* e, int i) {
    const uint8_t* al = e + entry_at::al;
    return s.wide_al ? al[2 * i] | (al[2 * i + 1] << 8) : al[i];
}

std::string at_entry(int i) {
    return "entry " + std::to_string(i) + ": ";
}

// A file of the output directory: its entries by extent number.
struct file_entries {
    // The map is ordered, so walking it gives the extents in file order wherever their entries lie
    // in the directory.
    std::map<int, int> by_extent; // extent number -> entry index
    // Lowest directory index among the file's entries, because files_of walks upwards and sets it
    // once. Messages about the whole file name this entry.
    int first_index = -1;
};

using file_key = std::vector<uint8_t>; // user, then name and type without attribute bits

// Clearing bit 7 keeps a file together even if its entries carry different attribute bits. The
// user number comes first, so equal names under two users stay two files.
file_key key_of(const uint8_t* e) {
    file_key k{e[entry_at::user]};
    for (std::size_t i = 0; i < quarneld::name_type_len; ++i) {
        k.push_back(e[entry_at::name + i] & 0x7F);
    }
    return k;
}

// The blocks of a file in file order, and its length in bytes, read from its entries.
struct file_layout {
    std::vector<int> blocks;
    uint32_t length = 0;
};

// Gathers one file from its entries. Relies on the slots of an entry being filled from the front:
// reading stops at the first zero, and check_cpm_directory reports a block that follows a gap.
file_layout layout_of(const out_disc& disc, const cpm_shape& s, const file_entries& f) {
    file_layout out;
    uint32_t records = 0;
    int last_s1 = 0;
    for (const auto& [extent, index] : f.by_extent) {
        const uint8_t* e = disc.dir + quarneld::entry_size * index;
        for (int i = 0; i < s.slots && al_slot(s, e, i) != 0; ++i) {
            out.blocks.push_back(al_slot(s, e, i));
        }
        records += e[entry_at::rc];
        // Overwritten on each round, so what remains is the value of the highest extent, the only
        // one that may end in a partly used record.
        last_s1 = e[entry_at::s1];
    }
    out.length = records * quarneld::record_size;
    // S1 counts the bytes used in the last record, and 0 means the record is full. With 3 records
    // and S1 100 the length is 384 - (128 - 100) = 356. The length test keeps the unsigned
    // subtraction from wrapping for a file without records.
    if (last_s1 != 0 && out.length >= quarneld::record_size) {
        out.length -= quarneld::record_size - last_s1;
    }
    return out;
}

// Every file of user 0-15 in the directory, by key.
std::map<file_key, file_entries> files_of(const out_disc& disc) {
    // Free entries, SFCBs and the label have user bytes above 15 and are passed over. A file is
    // added to the map together with an entry, so no by_extent here is empty; callers rely on that
    // when they take its first or last element.
    std::map<file_key, file_entries> files;
    for (int i = 0; i < disc.layout.dir_entries; ++i) {
        const uint8_t* e = disc.dir + quarneld::entry_size * i;
        if (e[entry_at::user] > 15) {
            continue;
        }
        file_entries& f = files[key_of(e)];
        if (f.first_index < 0) {
            f.first_index = i;
        }
        // A repeated extent number keeps the first entry here; the check reports it.
        f.by_extent.emplace(quarneld::entry_extent(e), i);
    }
    return files;
}

using quarneld::dos_shape;

// The format must have a DOS shape, since the pointer is followed unchecked. decode_input meets
// this: its -dos bit sets size 720, and the bits after it can change that only to 180 or 720,
// never back to 0.
const dos_shape& dos_shape_of(int size) {
    return *quarneld::format_for_size(size).dos;
}

// Two 12-bit entries share three bytes. The bytes 03 40 00 hold 0x003 for the even cluster and
// 0x004 for the odd one. There is no bounds check, so the caller must keep the cluster within the
// FAT.
int fat12_get(const uint8_t* fat, int cluster) {
    const uint8_t* p = fat + 3 * (cluster / 2);
    return cluster % 2 == 0 ? p[0] | ((p[1] & 0x0F) << 8) : (p[1] >> 4) | (p[2] << 4);
}

// The DOS system area as the overlay laid it out in memory.
struct dos_area {
    dos_shape shape;
    int root_sectors;
    int data_start; // first sector of cluster 2
    int cluster_size;
    // Highest valid cluster number; the lowest is 2.
    int max_cluster;
};

// The DOS system area is one boot sector, two copies of the FAT and the root directory, in that
// order. Example: 1440 sectors with 3 per FAT, 112 root entries of 32 bytes and 2 sectors per
// cluster give 7 root sectors, data from sector 14 and 713 clusters, so the highest is 714.
dos_area dos_area_of(int size, int sector_size) {
    dos_area a{};
    a.shape = dos_shape_of(size);
    const int root_bytes = a.shape.root_entries * static_cast<int>(quarneld::dos_entry_size);
    a.root_sectors = (root_bytes + sector_size - 1) / sector_size;
    a.data_start = 1 + 2 * a.shape.sectors_per_fat + a.root_sectors;
    a.cluster_size = a.shape.sectors_per_cluster * sector_size;
    // Clusters are numbered from 2, so the highest number is the count plus 1. Sectors that do not
    // fill a whole cluster at the end are left out by the division.
    a.max_cluster = 1 + (a.shape.total_sectors - a.data_start) / a.shape.sectors_per_cluster;
    return a;
}

struct workdir_files {
    std::string source;
    std::string output;
};

// Returns true only when every byte was written and the close succeeded too, since some write
// errors show up only there. An empty span gives an empty file, which a truncated case needs.
bool write_whole(const std::string& path, std::span<const uint8_t> bytes) {
    // Truncating matters because runs may share a work folder: without it, a shorter source would
    // keep the tail of a longer one before it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        return false;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take fewer bytes than offered, so the loop goes on from where it stopped. A
        // return of 0 counts as failure, or the loop might never end.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return ::close(fd) == 0;
}

// Reads logical sectors [first, first + count) of an image back through LibDsk.
std::vector<uint8_t> read_back(const std::string& path, const disc_spec& spec, uint32_t first,
                               uint32_t count, std::string& problem) {
    // The geometry is built from the disc specification, not detected from the image, so the
    // sectors are read where that specification says they are.
    DSK_GEOMETRY geom{};
    dg_pcwgeom(&geom, spec.data());
    DSK_PDRIVER raw = nullptr;
    if (dsk_err_t err = dsk_open(&raw, path.c_str(), "raw", nullptr); err != DSK_ERR_OK) {
        problem = std::string("output does not open: ") + dsk_strerror(err);
        return {};
    }
    // drv holds the driver from here on; neither return below closes it by hand.
    dsk_handle drv(raw);
    std::vector<uint8_t> out(count * geom.dg_secsize);
    for (uint32_t k = 0; k < count; ++k) {
        if (dsk_err_t err =
                dsk_lread(drv.get(), &geom, out.data() + k * geom.dg_secsize, first + k);
            err != DSK_ERR_OK) {
            // A failed read gives an empty vector as well as the text. The caller's comparison
            // then fails, and it reports this text instead of a difference in content.
            problem = "output sector " + std::to_string(first + k) +
                      " does not read: " + dsk_strerror(err);
            return {};
        }
    }
    return out;
}

} // namespace

const disc_spec& spec_for(int size) {
    return *quarneld::format_for_size(size).spec;
}

// Accepts any input, however short: missing bytes count as no options, an empty directory or no
// blocks. The sectors are given in logical order and placed through the skew of the chosen layout,
// so input bytes reach the directory directly and the fuzzer need not discover the interleave.
conversion_case decode_input(std::span<const uint8_t> data) {
    conversion_case c;
    const uint8_t opts = data.size() > input_options_at ? data[input_options_at] : 0;
    c.cpm = (opts & opt_bit::cpm) != 0;
    c.xlt = (opts & opt_bit::xlt) != 0;
    // In command-line order: -dos, then -180, then -720; the last size wins.
    if ((opts & opt_bit::dos) != 0) {
        c.dos = true;
        c.size = 720;
    }
    // Only the size changes here and the DOS side stays on: the bits dos and size180 together ask
    // for a 180K disc with a DOS side.
    if ((opts & opt_bit::size180) != 0) {
        c.size = 180;
    }
    if ((opts & opt_bit::size720) != 0) {
        c.size = 720;
    }

    const srcfixture::layout lay = c.cpm ? srcfixture::layout::cpm : srcfixture::layout::standard;
    const srcfixture::layout_facts f = srcfixture::facts(lay);
    // The image starts at full length, because put_source_sector writes into it without extending
    // it. Places the input does not reach keep the filler byte.
    c.source.assign(srcfixture::image_size, filler);
    const std::span<const uint8_t> rest =
        data.size() > input_dir_at ? data.subspan(input_dir_at) : std::span<const uint8_t>{};

    const std::size_t dir_len = std::min<std::size_t>(rest.size(), srcfixture::dir_size);
    for (std::size_t at = 0; at < dir_len; at += src_sector_size) {
        put_source_sector(c.source, lay, f.block0_sector + static_cast<int>(at / src_sector_size),
                          rest.subspan(at, std::min<std::size_t>(src_sector_size, dir_len - at)));
    }
    // If the input ends inside the directory, dir_len equals its whole length and this span is
    // empty, so the loop below does nothing.
    const std::span<const uint8_t> blocks = rest.subspan(dir_len);
    for (std::size_t at = 0; at < blocks.size(); at += src_sector_size) {
        const int logical = f.block0_sector + src_first_file_block * src_sectors_per_block +
                            static_cast<int>(at / src_sector_size);
        // Input beyond the last sector of the disc is dropped. Without this stop, source_offset
        // would give a place outside the image.
        if (logical >= srcfixture::cylinders * src_sectors_per_track) {
            break;
        }
        put_source_sector(
            c.source, lay, logical,
            blocks.subspan(at, std::min<std::size_t>(src_sector_size, blocks.size() - at)));
    }

    // Done last, once all sectors are placed. A unit count of 0 leaves an empty source file, a
    // case the program must cope with as well. Note that resize would also lengthen the image,
    // with zero bytes, if the product were larger than its size.
    if ((opts & opt_bit::truncate) != 0) {
        const uint8_t units = data.size() > input_truncate_at ? data[input_truncate_at] : 0;
        c.source.resize(static_cast<std::size_t>(units) * truncate_unit);
    }
    return c;
}

// The counterpart of decode_input, for building inputs from chosen contents. The truncate byte is
// always stored but has an effect only if the truncate bit is among the options.
std::vector<uint8_t> encode_input(uint8_t options, std::span<const uint8_t> dir,
                                  std::span<const uint8_t> blocks, uint8_t truncate_units) {
    std::vector<uint8_t> out{options, truncate_units};
    out.insert(out.end(), dir.begin(), dir.end());
    // Brings the directory part to its fixed length, padding a short one and cutting a long one.
    // decode_input finds the blocks by that length alone, so otherwise the first of them would be
    // read as directory entries.
    out.resize(input_dir_at + srcfixture::dir_size, filler);
    out.insert(out.end(), blocks.begin(), blocks.end());
    return out;
}

// Returns one message per broken rule, and an empty list when all hold. The first pass looks at
// each entry by itself and at blocks claimed twice; the second puts the entries of each file
// together and checks its extents and blocks.
std::vector<std::string> check_cpm_directory(const out_disc& disc, const disc_spec& spec) {
    std::vector<std::string> bad;
    const cpm_shape s = shape_of(spec);
    // Every later check computes with this shape, so a mismatch ends the check at once instead of
    // producing a string of follow-up messages.
    if (disc.layout.dsm != s.dsm || disc.layout.block_size != s.block_size ||
        disc.layout.dir_blocks != s.dir_blocks) {
        bad.push_back("disc shape differs from its specification");
        return bad;
    }
    // An entry is 32 bytes: 2 directory blocks of 1024 bytes make 64 entries.
    const int entries = s.dir_blocks * s.block_size / static_cast<int>(quarneld::entry_size);
    if (disc.layout.dir_entries != entries) {
        bad.push_back("directory has " + std::to_string(disc.layout.dir_entries) +
                      " entries, not " + std::to_string(entries));
        return bad;
    }

    std::map<int, int> owner; // block -> entry index
    for (int i = 0; i < entries; ++i) {
        const uint8_t* e = disc.dir + quarneld::entry_size * i;
        const uint8_t user = e[entry_at::user];
        // With datestamps, each group of four entries ends in an SFCB, at index 3, 7, 11 and so
        // on. The comparison below works both ways: it finds a missing SFCB as well as one at any
        // other place or on a disc without stamps.
        const bool sfcb_place = disc.stamps != 0 && i % 4 == 3;
        if (sfcb_place != (user == quarneld::user_sfcb)) {
            bad.push_back(at_entry(i) + (sfcb_place ? "SFCB missing" : "SFCB out of place"));
            continue;
        }
        if (user == quarneld::user_free) {
            if (std::any_of(e, e + quarneld::entry_size,
                            [](uint8_t b) { return b != quarneld::user_free; })) {
                bad.push_back(at_entry(i) + "free entry is not all 0xE5");
            }
            continue;
        }
        if (user == quarneld::user_sfcb) {
            continue;
        }
        if (user == quarneld::user_label) {
            if (disc.stamps == 0) {
                bad.push_back(at_entry(i) + "label on a disc without datestamps");
            }
            continue;
        }
        if (user > 15) {
            bad.push_back(at_entry(i) + "unknown user byte " + std::to_string(user));
            continue;
        }
        const int rc = e[entry_at::rc];
        const int s1 = e[entry_at::s1];
        // An entry that fails here still goes through the block checks below, unlike those
        // rejected above.
        if (e[entry_at::ex] > 31 || rc > quarneld::records_per_extent || s1 >= 128) {
            bad.push_back(at_entry(i) + "EX, RC or S1 out of range");
        }
        int used = 0;
        bool gap = false;
        for (int k = 0; k < s.slots; ++k) {
            const int b = al_slot(s, e, k);
            if (b == 0) {
                gap = true;
                continue;
            }
            // Slots 5, 0, 6 would be reported for block 6. layout_of stops at the zero, so that
            // block would otherwise be missing from the file unnoticed.
            if (gap) {
                bad.push_back(at_entry(i) + "block after an empty AL slot");
            }
            ++used;
            // Only blocks in range are entered in owner, so a wild number is reported once, as out
            // of range, and not again as shared. The map keeps the first owner, which is the entry
            // named in the message.
            if (b < s.dir_blocks || b > s.dsm) {
                bad.push_back(at_entry(i) + "block " + std::to_string(b) + " outside " +
                              std::to_string(s.dir_blocks) + ".." + std::to_string(s.dsm));
            } else if (auto [it, fresh] = owner.emplace(b, i); !fresh) {
                bad.push_back(at_entry(i) + "block " + std::to_string(b) + " also in entry " +
                              std::to_string(it->second));
            }
        }
        // The records decide how many blocks an entry needs, rounded up: RC 9 is 1152 bytes and
        // takes 2 blocks of 1024.
        const int need = (rc * quarneld::record_size + s.block_size - 1) / s.block_size;
        if (used != need) {
            bad.push_back(at_entry(i) + std::to_string(used) + " blocks for RC " +
                          std::to_string(rc));
        }
        if (rc == 0 && s1 != 0) {
            bad.push_back(at_entry(i) + "S1 without records");
        }
    }

    for (const auto& [key, f] : files_of(disc)) {
        int count = 0;
        for (int i = 0; i < entries; ++i) {
            const uint8_t* e = disc.dir + quarneld::entry_size * i;
            // Counts the directory entries themselves, not by_extent, because the map has already
            // dropped repeated extent numbers.
            count += e[entry_at::user] <= 15 && key_of(e) == key;
        }
        const int last = f.by_extent.rbegin()->first;
        // All three conditions are needed. Extents 0 and 2 fail the second, as 3 is not 2. Extents
        // 0, 0 and 2 pass the first two, with 2 + 1 equal to a count of 3, and only the map's size
        // of 2 shows the repeat.
        if (f.by_extent.begin()->first != 0 || last + 1 != count ||
            static_cast<int>(f.by_extent.size()) != count) {
            bad.push_back(at_entry(f.first_index) + "extent numbers not 0.." +
                          std::to_string(count - 1));
            continue;
        }
        for (const auto& [extent, index] : f.by_extent) {
            const uint8_t* e = disc.dir + quarneld::entry_size * index;
            // Only the last extent may be short; a partly filled one earlier would shift
            // everything after it in the file.
            if (extent != last &&
                (e[entry_at::rc] != quarneld::records_per_extent || e[entry_at::s1] != 0)) {
                bad.push_back(at_entry(index) + "entry before the file's last is not full");
            }
        }
        const file_layout l = layout_of(disc, s, f);
        // Expects each file to occupy a single run of blocks across all its entries. One message
        // per file is enough, so the loop stops at the first jump.
        for (std::size_t k = 1; k < l.blocks.size(); ++k) {
            if (l.blocks[k] != l.blocks[k - 1] + 1) {
                bad.push_back(at_entry(f.first_index) + "file blocks not consecutive");
                break;
            }
        }
    }
    return bad;
}

// Checks the DOS side against the CP/M directory of the same disc: which entries have a slot,
// whether names, sizes and chains agree with the CP/M blocks, and whether the rest of the FAT is
// either free or marked bad. It reads the CP/M entries as they stand, so run_case calls
// check_cpm_directory first.
std::vector<std::string> check_dos(const out_disc& disc, const quarneld::dos_state& dos, int size) {
    std::vector<std::string> bad;
    const cpm_shape s = shape_of(spec_for(size));
    const dos_area a = dos_area_of(size, s.sector_size);
    const std::size_t fat_bytes = static_cast<std::size_t>(a.shape.sectors_per_fat) * s.sector_size;
    const std::size_t root_bytes = static_cast<std::size_t>(a.root_sectors) * s.sector_size;
    // The code below indexes both areas through plain pointers, so their sizes are confirmed
    // before anything is read.
    if (!dos.fat_area || dos.fat.size() != fat_bytes || dos.root.size() != root_bytes) {
        bad.push_back("no FAT in memory");
        return bad;
    }
    const uint8_t* fat = dos.fat.data();
    // These three bytes are FAT entries 0 and 1, which stand for no cluster. A media byte of 0xF9
    // gives 0xFF9 and 0xFFF.
    if (fat[0] != a.shape.media || fat[1] != 0xFF || fat[2] != 0xFF) {
        bad.push_back("FAT does not start with the media byte");
    }
    const int per_block = s.block_size / a.cluster_size;
    const int first_block_sector =
        s.reserved_sectors + s.dir_blocks * (s.block_size / s.sector_size);
    // Clusters between the start of the DOS data area and the first file block. Block b starts at
    // cluster cluster_base + 2 + (b - dir_blocks) * per_block. With a base of 3 and 2 clusters per
    // block, the third file block starts at 3 + 2 + 4 = 9.
    const int cluster_base = (first_block_sector - a.data_start) / a.shape.sectors_per_cluster;

    // The CP/M entries that get DOS slots, in directory order: the label and each file's
    // first entry, as many as the root holds, but none whose name begins with a zero byte
    // (DOS would read it as the end of the directory). The files left off keep their blocks
    // out of DOS's reach: every cluster on them is marked bad.
    const auto files = files_of(disc);
    std::vector<int> selected;
    std::vector<int> off_dos; // files only
    int nul_named = 0;
    int left_off = 0;
    for (int i = 0; i < disc.layout.dir_entries; ++i) {
        const uint8_t* e = disc.dir + quarneld::entry_size * i;
        const bool label = e[entry_at::user] == quarneld::user_label;
        // A file gets one DOS slot however many CP/M entries it has, so only extent 0 stands for
        // it.
        if (!label && (e[entry_at::user] > 15 || quarneld::entry_extent(e) != 0)) {
            continue;
        }
        const bool nul = e[entry_at::name] == 0;
        const bool full = static_cast<int>(selected.size()) == a.shape.root_entries;
        if (nul || full) {
            // The zero byte is tested first, so such an entry counts as nul_named even when the
            // root is already full. The two counters have to split the entries in the same way as
            // the program does.
            if (nul) {
                ++nul_named;
            } else {
                ++left_off;
            }
            // A label owns no blocks, so leaving it off gives nothing to protect.
            if (!label) {
                off_dos.push_back(i);
            }
            continue;
        }
        selected.push_back(i);
    }
    if (dos.nul_named != nul_named || dos.left_off != left_off) {
        bad.push_back("entries left off the DOS side counted as " + std::to_string(dos.left_off) +
                      " (root full) and " + std::to_string(dos.nul_named) + " (zero byte), not " +
                      std::to_string(left_off) + " and " + std::to_string(nul_named));
    }

    // Shared by all slots on purpose: it catches a chain that loops and also two files that meet
    // in one cluster. The FAT scan at the end uses it to tell clusters in use from stray ones.
    std::set<int> in_chain;
    const uint8_t* root = dos.root.data();
    for (int slot = 0; slot < a.shape.root_entries; ++slot) {
        const uint8_t* d = root + quarneld::dos_entry_size * slot;
        const std::string where = "DOS slot " + std::to_string(slot) + ": ";
        // Slots past the last selected entry must be entirely zero, since DOS takes a zero first
        // byte as the end of the directory.
        if (slot >= static_cast<int>(selected.size())) {
            if (std::any_of(d, d + quarneld::dos_entry_size, [](uint8_t b) { return b != 0; })) {
                bad.push_back(where + "filled beyond the CP/M entries");
            }
            continue;
        }
        const uint8_t* e = disc.dir + quarneld::entry_size * selected[slot];
        // All 11 bytes are compared as they are, attribute bits included.
        if (!std::equal(d + quarneld::dos_at::name, d + quarneld::dos_at::name + 11,
                        e + entry_at::name)) {
            bad.push_back(where + "name differs from CP/M entry " + std::to_string(selected[slot]));
            continue;
        }
        if (e[entry_at::user] == quarneld::user_label) {
            if (d[quarneld::dos_at::attribute] != quarneld::dos_attr_volume) {
                bad.push_back(where + "label without the volume attribute");
            }
            continue;
        }
        const file_layout l = layout_of(disc, s, files.at(key_of(e)));
        const uint32_t size_field = testutil::get_le32(d + quarneld::dos_at::size);
        if (size_field != l.length) {
            bad.push_back(where + "size " + std::to_string(size_field) + ", CP/M length " +
                          std::to_string(l.length));
        }
        // Rounded up to whole clusters: 3000 bytes need 3 clusters of 1024.
        const uint32_t need = (size_field + a.cluster_size - 1) / a.cluster_size;
        int c = quarneld::get_le16(d + quarneld::dos_at::first_cluster);
        // DOS stores first cluster 0 for an empty file, which therefore has no chain to follow.
        if (need == 0) {
            if (c != 0) {
                bad.push_back(where + "empty file with a first cluster");
            }
            continue;
        }
        // The number of steps comes from the file size, not from the chain, so a looping FAT
        // cannot keep this running.
        for (uint32_t k = 0; k < need; ++k) {
            // Must come before the FAT lookup below. It also catches a free (0) or bad (0xFF7)
            // mark in the middle of a chain, because both lie outside the valid range.
            if (c < 2 || c > a.max_cluster) {
                bad.push_back(where + "chain leaves the data area after " + std::to_string(k) +
                              " of " + std::to_string(need) + " clusters (" + std::to_string(c) +
                              ")");
                break;
            }
            if (!in_chain.insert(c).second) {
                bad.push_back(where + "cluster " + std::to_string(c) +
                              " met twice (a loop or a shared cluster)");
                break;
            }
            const uint32_t offset = k * static_cast<uint32_t>(a.cluster_size);
            const std::size_t block_index = offset / s.block_size;
            if (block_index < l.blocks.size()) {
                // Finds the cluster that the CP/M block list puts at this offset. With 2048-byte
                // blocks and 1024-byte clusters, cluster 3 of a file starts at offset 3072: block
                // index 1, and the second cluster within that block.
                const int want = cluster_base + 2 +
                                 (l.blocks[block_index] - s.dir_blocks) * per_block +
                                 static_cast<int>(offset % s.block_size) / a.cluster_size;
                if (c != want) {
                    bad.push_back(where + "cluster " + std::to_string(k) + " is " +
                                  std::to_string(c) + ", the file's block gives " +
                                  std::to_string(want));
                    break;
                }
            }
            const int next = fat12_get(fat, c);
            // The end mark must stand exactly at the last cluster needed: a longer chain is
            // reported here, a shorter one in the branch below.
            if (k + 1 == need) {
                if (next != quarneld::fat12_end) {
                    bad.push_back(where + "chain does not end in 0xFFF after " +
                                  std::to_string(need) + " clusters");
                }
            } else if (next == quarneld::fat12_end) {
                bad.push_back(where + "chain ends after " + std::to_string(k + 1) + " of " +
                              std::to_string(need) + " clusters");
                break;
            }
            c = next;
        }
    }

    // The clusters over the CP/M directory blocks and over the blocks of every file left off
    // the DOS side are marked bad, so that DOS never allocates them; every other cluster
    // outside the chains is free.
    std::map<int, std::string> must_be_bad; // cluster -> what lies there
    auto protect = [&](int block, const std::string& what) {
        for (int k = 0; k < per_block; ++k) {
            const int c = cluster_base + 2 + (block - s.dir_blocks) * per_block + k;
            // Directory blocks may lie wholly or partly before the DOS data area, which gives
            // numbers below 2. DOS cannot allocate those, so they need no mark. With base 3, 4
            // directory blocks and 2 clusters per block, block 0 gives -3 and -2, while block 3
            // gives 3 and 4.
            if (c >= 2) {
                must_be_bad.emplace(c, what);
            }
        }
    };
    for (int b = 0; b < s.dir_blocks; ++b) {
        protect(b, "the CP/M directory");
    }
    for (int i : off_dos) {
        const uint8_t* e = disc.dir + quarneld::entry_size * i;
        for (int b : layout_of(disc, s, files.at(key_of(e))).blocks) {
            protect(b, "a block of CP/M entry " + std::to_string(i) + ", which has no DOS entry");
        }
    }
    // Three bytes hold two entries, so 3 sectors of 512 bytes hold 1024. The scan covers the whole
    // FAT, including entries beyond max_cluster, which must be zero unless they are to be marked
    // bad.
    const int fat_entries = a.shape.sectors_per_fat * s.sector_size * 2 / 3;
    for (int c = 2; c < fat_entries; ++c) {
        const int v = fat12_get(fat, c);
        if (const auto it = must_be_bad.find(c); it != must_be_bad.end()) {
            // This also reports a file's chain that runs over a protected cluster, since a link or
            // an end mark is not the bad mark.
            if (v != 0xFF7) {
                bad.push_back("FAT entry " + std::to_string(c) + " lies on " + it->second +
                              " but is not marked bad");
                break;
            }
        } else if (v != 0 && in_chain.count(c) == 0) {
            bad.push_back("FAT entry " + std::to_string(c) + " used outside every chain");
            break;
        }
    }
    return bad;
}

// Takes a deep copy, so that the checks can go on after the conversion has finished with its own
// disc. Each pointer and span is aimed at the copied buffers; one copied over as it stands would
// refer to memory this object does not own.
disc_snapshot::disc_snapshot(const out_disc& d, const quarneld::dos_state* dos_in) {
    disc.geom = d.geom;
    disc.layout = d.layout;
    disc.next_block = d.next_block;
    disc.stamps = d.stamps;
    disc.clock = d.clock;
    // One buffer holds the boot sector with the directory right behind it, so both are copied
    // together and dir is then set one sector into the copy.
    const std::size_t boot_bytes =
        d.geom.dg_secsize + static_cast<std::size_t>(d.layout.dir_entries) * quarneld::entry_size;
    disc.boot.reset(new uint8_t[boot_bytes]);
    std::copy(d.boot.get(), d.boot.get() + boot_bytes, disc.boot.get());
    disc.dir = disc.boot.get() + d.geom.dg_secsize;
    if (dos_in != nullptr && dos_in->fat_area) {
        overlaid = true;
        // Here the root comes first and the FAT after it, in a single buffer. The two spans below
        // depend on that order, and run_case has to rearrange the parts because the image has them
        // the other way round.
        const std::size_t bytes = dos_in->root.size() + dos_in->fat.size();
        dos.fat_area.reset(new uint8_t[bytes]);
        std::copy(dos_in->fat_area.get(), dos_in->fat_area.get() + bytes, dos.fat_area.get());
        dos.root = {dos.fat_area.get(), dos_in->root.size()};
        dos.fat = {dos.fat_area.get() + dos_in->root.size(), dos_in->fat.size()};
        dos.cluster_size = dos_in->cluster_size;
        dos.cluster_base = dos_in->cluster_base;
        dos.left_off = dos_in->left_off;
        dos.nul_named = dos_in->nul_named;
    }
}

// Runs the real conversion between two files in workdir; what stays in memory is the snapshot. The
// file names are fixed, so runs going on at the same time need separate folders. problems collects
// results that no input should be able to cause.
finished_conversion convert_in_memory(const conversion_case& c, const std::string& workdir) {
    finished_conversion run;
    const workdir_files paths{workdir + "/source.raw", workdir + "/output.img"};
    if (!write_whole(paths.source, c.source)) {
        run.problems.push_back("cannot write the source image in " + workdir);
        return run;
    }

    quarneld::options opts;
    opts.itype = "raw";
    opts.otype = "raw";
    opts.cpm = c.cpm ? 1 : 0;
    opts.xlt = c.xlt ? 1 : 0;
    opts.size = c.size;
    opts.dos = c.dos ? 1 : 0;
    // The callback copies the disc while the conversion still has it. If it is never called, snap
    // stays null, and run_case checks for that.
    quarneld::convert(opts, paths.source.c_str(), paths.output.c_str(), {true, fixed_epoch},
                      run.result, [&run](const out_disc& d, const quarneld::dos_state* dos) {
                          run.snap = std::make_unique<disc_snapshot>(d, dos);
                      });

    const quarneld::convert_result& r = run.result;
    // Not listed as a problem: arbitrary bytes need not form a disc, and refusing them is a proper
    // result.
    if (r.open_err != 0) {
        return run; // the program stops there with "Can't open"
    }
    if (r.create_err != 0) {
        run.problems.push_back(std::string("output not created: ") +
                               quarneld::error_text(r.create_err));
    }
    // A full directory is also an accepted outcome here; any other error is reported.
    if (r.label_err != quarneld::ERR_OK && r.label_err != quarneld::ERR_DIRFULL) {
        run.problems.push_back(std::string("copy_all gave ") + quarneld::error_text(r.label_err));
    }
    if (r.dos_err != quarneld::ERR_OK) {
        run.problems.push_back(std::string("DOS overlay failed: ") +
                               quarneld::error_text(r.dos_err));
    }
    if (r.close_err != quarneld::ERR_OK) {
        run.problems.push_back(std::string("output did not close: ") +
                               quarneld::error_text(r.close_err));
    }
    return run;
}

// Returns an empty list when the case holds up, which includes a source that was refused on
// opening. The structure in memory is checked first, then the image is read back and compared with
// it.
std::vector<std::string> run_case(const conversion_case& c, const std::string& workdir) {
    finished_conversion run = convert_in_memory(c, workdir);
    std::vector<std::string> bad = std::move(run.problems);
    // Without a snapshot there is nothing to examine, and after a failed conversion the checks
    // would only add messages that follow from the first.
    if (!run.snap || !bad.empty()) {
        return bad;
    }
    const disc_spec& spec = spec_for(c.size);
    const out_disc& disc = run.snap->disc;
    for (std::string& b : check_cpm_directory(disc, spec)) {
        bad.push_back(std::move(b));
    }
    // The DOS checks apply only if an overlay was made; otherwise the snapshot holds no FAT to
    // look at.
    if (run.snap->overlaid) {
        for (std::string& b : check_dos(disc, run.snap->dos, c.size)) {
            bad.push_back(std::move(b));
        }
    }

    // What the close put on the image must be what was in memory.
    const cpm_shape s = shape_of(spec);
    const std::size_t dir_bytes =
        static_cast<std::size_t>(disc.layout.dir_entries) * quarneld::entry_size;
    const std::vector<uint8_t> dir(disc.dir, disc.dir + dir_bytes);
    std::vector<uint8_t> system_area;
    if (run.snap->overlaid) {
        const quarneld::dos_state& dos = run.snap->dos;
        // Puts the parts in the order they have on the image: boot sector, the FAT twice, then the
        // root. Memory holds a single FAT, so this comparison also shows whether both copies on
        // the image agree with it.
        system_area.assign(disc.boot.get(), disc.boot.get() + s.sector_size);
        for (int copy = 0; copy < 2; ++copy) {
            system_area.insert(system_area.end(), dos.fat.begin(), dos.fat.end());
        }
        system_area.insert(system_area.end(), dos.root.begin(), dos.root.end());
    }

    const std::string output = workdir + "/output.img";
    std::string problem;
    const auto dir_sector = static_cast<uint32_t>(s.reserved_sectors);
    // 64 entries of 32 bytes are 2048 bytes, or 4 sectors of 512.
    const auto dir_sectors = static_cast<uint32_t>(dir_bytes / s.sector_size);
    if (read_back(output, spec, dir_sector, dir_sectors, problem) != dir) {
        bad.push_back(problem.empty() ? "directory on the image differs from memory" : problem);
    }
    if (run.snap->overlaid) {
        const auto n = static_cast<uint32_t>(system_area.size() / s.sector_size);
        // Read from sector 0, as the system area starts with the boot sector.
        if (read_back(output, spec, 0, n, problem) != system_area) {
            bad.push_back(problem.empty() ? "DOS system area on the image differs from memory"
                                          : problem);
        }
    }
    return bad;
}

} // namespace fuzzconv
