// SPDX-License-Identifier: GPL-3.0-or-later
// The directory walk that copies every source file to its sink, the translation of a
// file's short header into a PLUS3DOS header, and the record of each label and file.
#include "copy/copy.h"

#include "common/bytes.h"
#include "common/errors.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace quarneld {

namespace {

// The 128-byte PLUS3DOS header of a +3DOS file.
constexpr std::array<uint8_t, 10> plus3_signature{
    'P', 'L', 'U', 'S', '3', 'D', 'O', 'S', 0x1A, 0x01}; // soft EOF, issue 1; version 0 follows
namespace plus3_at {
constexpr std::size_t total_length = 11; // 4 bytes, the whole file including this header
constexpr std::size_t basic_type = 15;
constexpr std::size_t basic_length = 16;
constexpr std::size_t basic_param1 = 18;
constexpr std::size_t basic_param2 = 20;
constexpr std::size_t checksum = 127;
} // namespace plus3_at

std::array<uint8_t, plus3_header_len> make_plus3_header(const uint8_t* src_header, int header_len,
                                                        uint32_t length) {
    std::array<uint8_t, plus3_header_len> h{};
    std::memcpy(h.data(), plus3_signature.data(), plus3_signature.size());
    put_le32(h.data() + plus3_at::total_length, length - header_len + plus3_header_len);
    h[plus3_at::basic_type] = src_header[0];
    if (src_header[0] == 0) {
        std::memcpy(h.data() + plus3_at::basic_length, src_header + 3, 2);
        std::memcpy(h.data() + plus3_at::basic_param1, src_header + 1, 2);
        std::memcpy(h.data() + plus3_at::basic_param2, src_header + 5, 2);
    } else {
        std::memcpy(h.data() + plus3_at::basic_length, src_header + 1, 2);
        std::memcpy(h.data() + plus3_at::basic_param1, src_header + 3, 2);
    }
    uint8_t sum = 0;
    for (std::size_t i = 0; i < plus3_at::checksum; ++i) {
        sum = static_cast<uint8_t>(sum + h[i]);
    }
    h[plus3_at::checksum] = sum;
    return h;
}

// One output file being written: every byte goes through here, so that the record counts
// (and, when asked, digests) exactly what the output file holds.
struct file_writer {
    walk_sink& sink;
    out_file* out = nullptr; // null for the dry run
    walk_entry& rec;
    bool digesting = false;
    digest_state digest{};

    int put(std::span<const uint8_t> bytes) {
        if (int err = sink.ops->write_file(sink, out, bytes); err != ERR_OK) {
            return err;
        }
        if (digesting) {
            digest_add(digest, bytes);
        }
        rec.length += static_cast<uint32_t>(bytes.size());
        return ERR_OK;
    }
};

// Reads the source's short header and writes its replacement. A file too short to hold
// its header, and a file of no known type, are written unchanged.
// `finished` is set when the whole file has been written here.
int translate_header(const src_disc& src, src_file& in, file_writer& w, bool& finished) {
    src_short_header header;
    if (int err = src_take_header(src, in, header); err != DSK_ERR_OK) {
        return err;
    }
    const std::span<const uint8_t> taken(header.bytes.data(),
                                         static_cast<std::size_t>(header.taken));
    finished = header.taken < header.expected;
    w.rec.first_byte = header.bytes[0];
    if (header.taken == 0) {
        w.rec.header = header_kind::too_short;
    } else if (src_header_len(header.bytes[0]) == 0) {
        w.rec.header = header_kind::no_type;
    } else if (finished) {
        w.rec.header = header_kind::too_short;
    } else {
        w.rec.header = header_kind::translated;
    }
    if (w.rec.header != header_kind::translated) {
        return w.put(taken);
    }
    const auto h = make_plus3_header(header.bytes.data(), header.expected, in.deliver_length);
    return w.put(h);
}

// The copy of one file once its output file exists; the first failure's code.
int copy_data(const src_disc& src, src_file& in, file_writer& w, bool xlt) {
    bool finished = false;
    if (xlt && src_damage_within(in, src_header_len_program)) {
        // Its header's bytes are not the disc's: a translation would pass them off as a
        // header, so the file goes across as it stands.
        w.rec.header = header_kind::unreadable;
    } else if (xlt) {
        if (int err = translate_header(src, in, w, finished); err != ERR_OK) {
            return err;
        }
    }
    while (!finished) {
        std::span<const uint8_t> run;
        if (int err = src_next_run(src, in, run); err != DSK_ERR_OK) {
            return err;
        }
        if (run.empty()) {
            break;
        }
        if (int err = w.put(run); err != ERR_OK) {
            return err;
        }
    }
    src_close(in);
    return ERR_OK;
}

// The runs of the file's damaged sectors, at their places in the output file: a translated
// header moves every byte after it (a damaged header is never translated). Adjacent sectors
// with the same treatment and the same code form one run.
int note_damage_runs(const src_file& in, walk_entry& rec) {
    const uint32_t shift = rec.header == header_kind::translated
                               ? static_cast<uint32_t>(plus3_header_len) -
                                     static_cast<uint32_t>(src_header_len(rec.first_byte))
                               : 0;
    try {
        for (const src_damaged_sector& d : src_damage(in)) {
            const uint32_t at = d.offset + shift;
            const damage_cause cause =
                d.entry_lost ? damage_cause::entry_lost : damage_cause::sector;
            if (!rec.damage.empty()) {
                damage_run& last = rec.damage.back();
                if (last.offset + last.length == at && last.filled == !d.kept &&
                    last.code == d.code && last.weak == d.weak && last.cause == cause) {
                    last.length += d.length;
                    if (!d.entry_lost) {
                        last.sectors.push_back(d.where);
                    }
                    continue;
                }
            }
            damage_run run{at, d.length, !d.kept, d.code, d.weak, {}, cause};
            if (!d.entry_lost) {
                run.sectors.push_back(d.where);
            }
            rec.damage.push_back(std::move(run));
        }
        // What the output holds ends where the file's surviving entries end.
        if (in.may_go_on) {
            rec.damage.push_back({rec.length, 0, false, 0, false, {}, damage_cause::may_go_on});
        }
    } catch (const std::bad_alloc&) {
        return DSK_ERR_NOMEM;
    }
    return ERR_OK;
}

// A later extent belongs to a file when an entry of the same user, name and type has EX 0.
bool has_first_extent(const src_disc& src, const uint8_t* later) {
    for (int i = 0; i < src_dir_entries; ++i) {
        const uint8_t* e = src_dir_entry(src.src_dir, i);
        if (e[entry_at::ex] == 0 && std::memcmp(e, later, src_file_key_len) == 0) {
            return true;
        }
    }
    return false;
}

walk_entry& next_record(walk_result& walk, int index, entry_kind kind, const uint8_t* e) {
    walk_entry& rec = walk.entries[static_cast<std::size_t>(walk.count++)];
    rec = walk_entry{};
    rec.dir_index = index;
    rec.kind = kind;
    rec.user = e[entry_at::user];
    std::copy_n(e + entry_at::name, name_type_len, rec.raw_name.begin());
    rec.name = rec.raw_name;
    return rec;
}

} // namespace

uint32_t unreadable_bytes(const walk_entry& e) {
    uint32_t n = 0;
    for (const damage_run& r : e.damage) {
        n += r.length;
    }
    return n;
}

int copy_file(const src_disc& src, walk_sink& sink, const options& opts, const uint8_t* entry,
              walk_entry& rec) {
    clean_name(entry + entry_at::name, rec.name.data());
    const int user = entry[entry_at::user];
    // A dry run that reads ahead reads the file the salvage way, to say what -salvage would
    // keep, and still gives it the outcome of a strict read: it fails at its first unreadable
    // sector with that sector's code. Where that is in the first extent, the strict read fails
    // before the output file is made.
    const bool strict_outcome = sink.read_ahead;

    src_file in;
    const int open_err =
        src_open(src, in, entry, strict_outcome ? src_read_mode::salvage : src.read_mode);
    rec.recorded = in.file_length;
    rec.short_chain = in.deliver_length < in.file_length;
    if (open_err != DSK_ERR_OK) {
        return strict_outcome && in.first_failure != DSK_ERR_OK ? in.first_failure : open_err;
    }
    const int strict_open_err = strict_outcome ? in.first_failure : DSK_ERR_OK;
    std::unique_ptr<out_file> out;
    if (strict_open_err == DSK_ERR_OK) {
        if (int err = sink.ops->open_file(sink, user, rec.name.data(), out); err != ERR_OK) {
            return err;
        }
    }
    file_writer w{sink, out.get(), rec, opts.json};
    if (w.digesting) {
        digest_start(w.digest);
    }
    int err = copy_data(src, in, w, opts.xlt);
    rec.merged_sectors = in.merged_sectors;
    if (err == ERR_OK) {
        err = note_damage_runs(in, rec);
    }
    if (strict_outcome && in.first_failure != DSK_ERR_OK) {
        rec.salvageable = err == ERR_OK;
        err = in.first_failure;
    }
    if (err == ERR_OK) {
        err = sink.ops->close_file(sink, std::move(out), user, rec.name.data());
    }
    if (err != ERR_OK) {
        // A file that is not whole must not look whole to a later reader: its entries and
        // datestamps go; the blocks it took stay taken.
        if (strict_open_err == DSK_ERR_OK) {
            sink.ops->forget_file(sink, user, rec.name.data());
        }
        return err;
    }
    if (w.digesting) {
        rec.digest = digest_finish(w.digest);
        rec.hashed = digest_ok(w.digest);
    }
    if (!rec.damage.empty()) {
        rec.outcome = entry_outcome::damaged;
    }
    return ERR_OK;
}

int copy_all(const src_disc& src, walk_sink& sink, const options& opts, walk_result& walk) {
    walk = walk_result{};
    walk.dry_run = sink.dry;
    for (int i = 0; i < src_dir_entries; ++i) {
        const uint8_t* e = src_dir_entry(src.src_dir, i);
        switch (src_role(e)) {
        case src_entry_role::free:
            break;
        case src_entry_role::label: {
            walk_entry& rec = next_record(walk, i, entry_kind::label, e);
            rec.first_block = e[entry_at::al];
            if (int err = sink.ops->make_label(sink, e + entry_at::name); err != ERR_OK) {
                rec.outcome = entry_outcome::failed;
                rec.code = err;
                return err;
            }
            rec.outcome =
                sink.ops->keeps_label(sink) ? entry_outcome::copied : entry_outcome::skipped;
            break;
        }
        case src_entry_role::odd_label: {
            walk_entry& rec = next_record(walk, i, entry_kind::odd_label, e);
            rec.first_block = e[entry_at::al];
            rec.outcome = entry_outcome::skipped;
            break;
        }
        case src_entry_role::file: {
            walk_entry& rec = next_record(walk, i, entry_kind::file, e);
            if (int err = copy_file(src, sink, opts, e, rec); err != ERR_OK) {
                rec.outcome = entry_outcome::failed;
                rec.code = err;
            }
            break;
        }
        case src_entry_role::later_extent:
            if (!has_first_extent(src, e)) {
                ++walk.orphan_extents;
            }
            break;
        case src_entry_role::high_user:
            ++walk.high_user_entries;
            break;
        }
    }
    return ERR_OK;
}

} // namespace quarneld
