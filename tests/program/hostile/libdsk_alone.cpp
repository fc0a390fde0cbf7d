// SPDX-License-Identifier: GPL-3.0-or-later
// libdsk_alone SOURCE [ITYPE [ICOMP]]: what LibDsk does with a source image on its own, with
// none of quarneld's code in between. It opens the image as quarneld would (a type or
// compression of "-" is detected), reads every sector of the source shape into a buffer big
// enough for any sector, and closes it. Built with AddressSanitizer, so that a memory error
// inside LibDsk shows even though LibDsk itself is not instrumented.
//
// Exit status: 0 when LibDsk handled the image cleanly (whether it opened or not), 3 when
// LibDsk lost memory on the way (LeakSanitizer's report on standard error), ASan's status 1
// with its report on a memory error, and death by SIGALRM when LibDsk takes longer than ten
// seconds.
#include <cstddef> // libdsk.h uses size_t without including <stddef.h>

#include <libdsk.h>

#include "srcfixture.h"

#include <sanitizer/lsan_interface.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace {

constexpr int status_leaked = 3;
constexpr unsigned time_limit_seconds = 10;
constexpr std::size_t max_sector_bytes = 64 * 1024; // size code 9, LibDsk's largest

const char* named(const char* arg) {
    return std::strcmp(arg, "-") == 0 ? nullptr : arg;
}

void quiet_report(const char*) {}
void quiet_report_end() {}

} // namespace

// Leaks are looked for by hand, so that they have a status of their own; the exit skips the
// usual check.
// The widest redzones let an over-read that starts well past the end of LibDsk's buffer
// still land in poisoned memory.
extern "C" const char* __asan_default_options() {
    return "detect_leaks=1:redzone=2048:max_redzone=2048";
}

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: libdsk_alone SOURCE [ITYPE [ICOMP]]\n");
        return 2;
    }
    const char* itype = argc > 2 ? named(argv[2]) : nullptr;
    const char* icomp = argc > 3 ? named(argv[3]) : nullptr;
    alarm(time_limit_seconds);
    dsk_reportfunc_set(quiet_report, quiet_report_end);

    DSK_PDRIVER drv = nullptr;
    if (dsk_err_t err = dsk_open(&drv, argv[1], itype, icomp); err != DSK_ERR_OK) {
        std::printf("open: %s\n", dsk_strerror(err));
        std::fflush(stdout);
        _exit(__lsan_do_recoverable_leak_check() != 0 ? status_leaked : 0);
    }

    // Every sector of the source shape, as quarneld reads them.
    const DSK_GEOMETRY g = srcfixture::geometry();
    std::vector<unsigned char> buf(max_sector_bytes);
    int good = 0;
    for (dsk_pcyl_t c = 0; c < g.dg_cylinders; ++c) {
        for (dsk_psect_t s = 0; s < g.dg_sectors; ++s) {
            good += dsk_pread(drv, &g, buf.data(), c, 0, g.dg_secbase + s) == DSK_ERR_OK ? 1 : 0;
        }
    }
    const dsk_err_t closed = dsk_close(&drv);
    std::printf("open: OK\nsectors read: %d\nclose: %s\n", good,
                closed == DSK_ERR_OK ? "OK" : dsk_strerror(closed));
    std::fflush(stdout);
    _exit(__lsan_do_recoverable_leak_check() != 0 ? status_leaked : 0);
}
