// SPDX-License-Identifier: GPL-3.0-or-later
// The two sinks of the walk: the output disc, and the dry run that writes nothing.
#include "copy/copy.h"

#include "common/errors.h"

#include <algorithm>

namespace quarneld {

namespace {

// The output disc: the disc writer's operations.
constexpr walk_sink_ops disc_ops{
    .open_file =
        [](walk_sink& s, int user, const uint8_t* name, std::unique_ptr<out_file>& out) {
            return cpm_open_write(*s.disc, &out, user, name);
        },
    .write_file =
        [](walk_sink& /*s*/, out_file* out, std::span<const uint8_t> bytes) {
            return out != nullptr ? cpm_write(*out, bytes) : DSK_ERR_BADPTR;
        },
    .close_file = [](walk_sink& /*s*/, std::unique_ptr<out_file> out, int /*user*/,
                     const uint8_t* /*name*/) { return cpm_close_file(std::move(out)); },
    .forget_file = [](walk_sink& s, int user,
                      const uint8_t* name) { cpm_forget_file(*s.disc, user, name); },
    .keeps_label = [](const walk_sink& s) { return s.disc->stamps != 0; },
    .make_label = [](walk_sink& s, const uint8_t* name) { return cpm_make_label(*s.disc, name); },
};

// The dry run: the output disc's name test against the files it took so far; nothing else
// is written.
constexpr walk_sink_ops dry_ops{
    .open_file =
        [](walk_sink& s, int user, const uint8_t* name, std::unique_ptr<out_file>& out) {
            out.reset();
            const auto end = s.taken.begin() + s.taken_count;
            const bool taken = std::any_of(s.taken.begin(), end, [&](const taken_name& n) {
                return n.user == user && cpm_same_name(n.name.data(), name);
            });
            return taken ? ERR_EXISTS : ERR_OK;
        },
    .write_file = [](walk_sink& /*s*/, out_file* /*out*/,
                     std::span<const uint8_t> /*bytes*/) { return ERR_OK; },
    .close_file =
        [](walk_sink& s, std::unique_ptr<out_file> /*out*/, int user, const uint8_t* name) {
            taken_name& n = s.taken[static_cast<std::size_t>(s.taken_count++)];
            n.user = static_cast<uint8_t>(user);
            std::copy_n(name, name_type_len, n.name.begin());
            return ERR_OK;
        },
    .forget_file = [](walk_sink& /*s*/, int /*user*/, const uint8_t* /*name*/) {},
    .keeps_label = [](const walk_sink& s) { return s.format->stamps; },
    .make_label = [](walk_sink& /*s*/, const uint8_t* /*name*/) { return ERR_OK; },
};

} // namespace

walk_sink disc_sink(out_disc& disc) {
    walk_sink s;
    s.ops = &disc_ops;
    s.disc = &disc;
    return s;
}

walk_sink dry_sink(const output_format& format, bool read_ahead) {
    walk_sink s;
    s.ops = &dry_ops;
    s.dry = true;
    s.read_ahead = read_ahead;
    s.format = &format;
    return s;
}

} // namespace quarneld
