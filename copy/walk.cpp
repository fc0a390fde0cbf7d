// SPDX-License-Identifier: GPL-3.0-or-later
// The directory walk that copies every source file to the output disc, and the
// translation of a file's short header into a PLUS3DOS header.
#include "copy/copy.h"

#include "common/bytes.h"
#include "common/errors.h"

#include <cstring>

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

// Reads the source's short header and writes its replacement. A file too short to hold
// its header, and a file of no known type, are written unchanged.
// `finished` is set when the whole file has been written here.
int translate_header(const src_disc& src, src_file& in, out_file& out, bool& finished) {
    src_short_header header;
    if (int err = src_take_header(src, in, header); err != DSK_ERR_OK) {
        return err;
    }
    const std::span<const uint8_t> taken(header.bytes.data(),
                                         static_cast<std::size_t>(header.taken));
    finished = header.taken < header.expected;
    if (finished || src_header_len(header.bytes[0]) == 0) {
        return cpm_write(out, taken);
    }
    const auto h = make_plus3_header(header.bytes.data(), header.expected, in.deliver_length);
    return cpm_write(out, h);
}

} // namespace

namespace {

// The copy of one file once its output file exists; the first failure's code.
int copy_data(const src_disc& src, src_file& in, std::unique_ptr<out_file> out, bool xlt) {
    bool finished = false;
    if (xlt) {
        if (int err = translate_header(src, in, *out, finished); err != ERR_OK) {
            return err;
        }
    }
    if (!finished) {
        for (;;) {
            std::span<const uint8_t> run;
            if (int err = src_next_run(src, in, run); err != DSK_ERR_OK) {
                return err;
            }
            if (run.empty()) {
                break;
            }
            if (int err = cpm_write(*out, run); err != ERR_OK) {
                return err;
            }
        }
    }
    src_close(in);
    return cpm_close_file(std::move(out));
}

} // namespace

int copy_file(const src_disc& src, out_disc& disc, bool xlt, const uint8_t* entry) {
    src_file in;
    if (int err = src_open(src, in, entry); err != DSK_ERR_OK) {
        return err;
    }
    uint8_t name[name_type_len];
    clean_name(entry + entry_at::name, name);
    const int user = entry[entry_at::user];
    std::unique_ptr<out_file> out;
    if (int err = cpm_open_write(disc, &out, user, name); err != ERR_OK) {
        return err;
    }
    const int err = copy_data(src, in, std::move(out), xlt);
    if (err != ERR_OK) {
        // A file that is not whole must not look whole to a later reader: its entries and
        // datestamps go; the blocks it took stay taken.
        cpm_forget_file(disc, user, name);
    }
    return err;
}

int copy_all(const src_disc& src, out_disc& disc, bool xlt, copy_report& report) {
    report.count = 0;
    const auto note = [&report](copy_event::kind what, const uint8_t* e, int code) {
        copy_event& ev = report.events[report.count++];
        ev.what = what;
        std::memcpy(ev.entry.data(), e, entry_size);
        ev.code = code;
    };
    for (int i = 0; i < src_dir_entries; ++i) {
        const uint8_t* e = src_dir_entry(src.src_dir, i);
        const src_entry_role role = src_role(e);
        if (role == src_entry_role::label) {
            if (int err = cpm_make_label(disc, e + entry_at::name); err != ERR_OK) {
                return err;
            }
            continue;
        }
        if (role == src_entry_role::odd_label) {
            note(copy_event::kind::skipped_label, e, ERR_OK);
            continue;
        }
        if (role != src_entry_role::file) {
            continue;
        }
        if (int err = copy_file(src, disc, xlt, e); err != ERR_OK) {
            note(copy_event::kind::failed_file, e, err);
        }
    }
    return ERR_OK;
}

} // namespace quarneld
