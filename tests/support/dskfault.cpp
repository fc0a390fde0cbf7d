// SPDX-License-Identifier: GPL-3.0-or-later
#include "dskfault.h"

#include <array>
#include <utility>

extern "C" {
// Stands between the program and LibDsk: the linker's --wrap option sends each dsk_ call to its
// __wrap_ function, and the __real_ names declared here reach the library itself. Every wrapper
// first passes through next_fails, which counts, logs and runs any armed action, and then either
// returns the armed code or forwards the call. Counts, armings and log share one static state, so
// a test calls reset before arming anything.
dsk_err_t __real_dsk_open(DSK_PDRIVER* self, const char* filename, const char* type,
                          const char* compress);
dsk_err_t __real_dsk_creat(DSK_PDRIVER* self, const char* filename, const char* type,
                           const char* compress);
dsk_err_t __real_dsk_close(DSK_PDRIVER* self);
dsk_err_t __real_dsk_pread(DSK_PDRIVER self, const DSK_GEOMETRY* geom, void* buf,
                           dsk_pcyl_t cylinder, dsk_phead_t head, dsk_psect_t sector);
dsk_err_t __real_dsk_lwrite(DSK_PDRIVER self, const DSK_GEOMETRY* geom, const void* buf,
                            dsk_lsect_t sector);
dsk_err_t __real_dsk_alform(DSK_PDRIVER self, DSK_GEOMETRY* geom, dsk_ltrack_t track,
                            unsigned char filler);
}

namespace dskfault {

namespace {

// One slot for each enumerator of call, whose value is the index; a new kind of call needs this
// raised too.
constexpr std::size_t kinds = 6;

struct state {
    std::array<int, kinds> counts{};
    // 0 means not armed, as the first call already has number 1.
    std::array<int, kinds> fail_at{};
    std::array<dsk_err_t, kinds> fail_code{};
    std::array<int, kinds> act_at{};
    std::array<std::function<void()>, kinds> action{};
    std::vector<record> calls;
};

state& st() {
    static state s;
    return s;
}

// Counts the call and tells whether it is the one armed to fail.
bool next_fails(call kind, dsk_err_t& code, record r) {
    state& s = st();
    const auto k = static_cast<std::size_t>(kind);
    // Raised before the action runs, so a call of the same kind made inside the action gets the
    // next number and does not start the action again.
    const int n = ++s.counts[k];
    r.kind = kind;
    r.failed = s.fail_at[k] == n;
    s.calls.push_back(r);
    if (s.act_at[k] == n && s.action[k]) {
        s.action[k]();
    }
    // Set whether or not the call fails; wrappers use it only on true. Whether this call fails was
    // settled before the action, so an action can arm only later calls.
    code = s.fail_code[k];
    return r.failed;
}

} // namespace

void reset() {
    st() = state{};
}

// Each kind has one slot, so arming again replaces the earlier failure. With n = 3 the first two
// calls go through, the third fails and the fourth goes through again.
void fail_nth(call kind, int n, dsk_err_t code) {
    const auto k = static_cast<std::size_t>(kind);
    st().fail_at[k] = n;
    st().fail_code[k] = code;
}

void before_nth(call kind, int n, std::function<void()> action) {
    const auto k = static_cast<std::size_t>(kind);
    st().act_at[k] = n;
    st().action[k] = std::move(action);
}

int count(call kind) {
    return st().counts[static_cast<std::size_t>(kind)];
}

// Refers to the live log: later calls add to it and reset empties it, so copy it to keep a
// snapshot.
const std::vector<record>& log() {
    return st().calls;
}

// Includes writes that were made to fail, since they are logged like the others.
std::vector<uint32_t> written_sectors() {
    std::vector<uint32_t> out;
    for (const record& r : st().calls) {
        if (r.kind == call::lwrite) {
            out.push_back(r.a);
        }
    }
    return out;
}

} // namespace dskfault

using dskfault::call;
using dskfault::record;

extern "C" {

dsk_err_t __wrap_dsk_open(DSK_PDRIVER* self, const char* filename, const char* type,
                          const char* compress) {
    dsk_err_t code = DSK_ERR_OK;
    if (dskfault::next_fails(call::open, code, record{call::open})) {
        // Leaves the caller no driver handle, as nothing was opened.
        if (self != nullptr) {
            *self = nullptr;
        }
        return code;
    }
    return __real_dsk_open(self, filename, type, compress);
}

dsk_err_t __wrap_dsk_creat(DSK_PDRIVER* self, const char* filename, const char* type,
                           const char* compress) {
    dsk_err_t code = DSK_ERR_OK;
    if (dskfault::next_fails(call::creat, code, record{call::creat})) {
        if (self != nullptr) {
            *self = nullptr;
        }
        return code;
    }
    return __real_dsk_creat(self, filename, type, compress);
}

dsk_err_t __wrap_dsk_close(DSK_PDRIVER* self) {
    dsk_err_t code = DSK_ERR_OK;
    // Asked before the real close, so that an armed action still finds the image open.
    const bool fails = dskfault::next_fails(call::close, code, record{call::close});
    const dsk_err_t real = __real_dsk_close(self);
    return fails ? code : real;
}

dsk_err_t __wrap_dsk_pread(DSK_PDRIVER self, const DSK_GEOMETRY* geom, void* buf,
                           dsk_pcyl_t cylinder, dsk_phead_t head, dsk_psect_t sector) {
    dsk_err_t code = DSK_ERR_OK;
    if (dskfault::next_fails(call::pread, code,
                             record{call::pread, static_cast<uint32_t>(cylinder),
                                    static_cast<uint32_t>(head), static_cast<uint32_t>(sector)})) {
        // The buffer is left as the caller had it.
        return code;
    }
    return __real_dsk_pread(self, geom, buf, cylinder, head, sector);
}

dsk_err_t __wrap_dsk_lwrite(DSK_PDRIVER self, const DSK_GEOMETRY* geom, const void* buf,
                            dsk_lsect_t sector) {
    dsk_err_t code = DSK_ERR_OK;
    if (dskfault::next_fails(call::lwrite, code,
                             record{call::lwrite, static_cast<uint32_t>(sector)})) {
        return code;
    }
    return __real_dsk_lwrite(self, geom, buf, sector);
}

dsk_err_t __wrap_dsk_alform(DSK_PDRIVER self, DSK_GEOMETRY* geom, dsk_ltrack_t track,
                            unsigned char filler) {
    dsk_err_t code = DSK_ERR_OK;
    if (dskfault::next_fails(call::alform, code,
                             record{call::alform, static_cast<uint32_t>(track)})) {
        return code;
    }
    return __real_dsk_alform(self, geom, track, filler);
}
}
