// SPDX-License-Identifier: GPL-3.0-or-later
// What the walk takes from the options (the read mode, the dry run's sink), how a file's short
// header is taken, and the name a file gets on the output disc.
#include "copy/copy.h"

namespace quarneld {

src_read_mode read_mode_of(const options& opts) {
    if (opts.keep_bad) {
        return src_read_mode::keep_bad;
    }
    return opts.salvage ? src_read_mode::salvage : src_read_mode::strict;
}

walk_sink dry_sink_of(const options& opts) {
    return dry_sink(format_for_size(opts.size), read_mode_of(opts) == src_read_mode::strict);
}

int src_take_header(const src_disc& src, src_file& in, src_short_header& h) {
    h = src_short_header{};
    while (h.taken < h.expected) {
        int c = 0;
        if (int err = src_getc(src, in, c); err != DSK_ERR_OK) {
            return err;
        }
        if (c < 0) {
            break;
        }
        h.bytes[static_cast<std::size_t>(h.taken++)] = static_cast<uint8_t>(c);
        if (h.taken == 1 && src_header_len(h.bytes[0]) != 0) {
            h.expected = src_header_len(h.bytes[0]);
        }
    }
    return DSK_ERR_OK;
}

void clean_name(const uint8_t* in, uint8_t* out) {
    for (std::size_t i = 0; i < name_type_len; ++i) {
        uint8_t b = in[i];
        if (b == '*' || b == '?') {
            b = '_';
        }
        const uint8_t low = b & static_cast<uint8_t>(~attribute_flag);
        if (low >= 'a' && low <= 'z') {
            b = static_cast<uint8_t>((b & attribute_flag) | (low - 'a' + 'A'));
        }
        out[i] = b;
    }
}

} // namespace quarneld
