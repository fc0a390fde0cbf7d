// SPDX-License-Identifier: GPL-3.0-or-later
// The two targets of the walk: the output disc, and the dry run that writes nothing.
#include "copy/target.h"

#include "common/errors.h"

#include <algorithm>

namespace quarneld {

namespace {

// The dry run's name test: the output disc's, against the files the dry run took so far.
bool dry_name_taken(const copy_target& t, int user, const uint8_t* name) {
    const auto end = t.taken.begin() + t.taken_count;
    return std::any_of(t.taken.begin(), end, [&](const taken_name& n) {
        return n.user == user && cpm_same_name(n.name.data(), name);
    });
}

} // namespace

int target_open(copy_target& t, int user, const uint8_t* name, std::unique_ptr<out_file>& out) {
    if (t.disc != nullptr) {
        return cpm_open_write(*t.disc, &out, user, name);
    }
    out.reset();
    return dry_name_taken(t, user, name) ? ERR_EXISTS : ERR_OK;
}

int target_write(out_file* out, std::span<const uint8_t> bytes) {
    return out != nullptr ? cpm_write(*out, bytes) : ERR_OK;
}

int target_close(copy_target& t, std::unique_ptr<out_file> out, int user, const uint8_t* name) {
    if (t.disc != nullptr) {
        return cpm_close_file(std::move(out));
    }
    taken_name& n = t.taken[static_cast<std::size_t>(t.taken_count++)];
    n.user = static_cast<uint8_t>(user);
    std::copy_n(name, name_type_len, n.name.begin());
    return ERR_OK;
}

void target_forget(copy_target& t, int user, const uint8_t* name) {
    if (t.disc != nullptr) {
        cpm_forget_file(*t.disc, user, name);
    }
}

bool target_keeps_label(const copy_target& t) {
    return t.disc == nullptr || t.disc->stamps != 0;
}

int target_label(copy_target& t, const uint8_t* name) {
    return t.disc != nullptr ? cpm_make_label(*t.disc, name) : ERR_OK;
}

} // namespace quarneld
