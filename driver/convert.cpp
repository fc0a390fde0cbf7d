// SPDX-License-Identifier: GPL-3.0-or-later
// The order of the run.
#include "driver/convert.h"

#include "common/errors.h"
#include "driver/output_target.h"
#include "driver/run_signals.h"

#include <cerrno>
#include <sys/stat.h>

namespace quarneld {

namespace {

bool same_file(const char* a, const char* b) {
    struct stat sa {};
    struct stat sb {};
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

} // namespace

int convert_status(const convert_result& r) {
    return (r.open_err != 0 || r.create_err != 0 || r.close_err != 0) ? 1 : 0;
}

void convert(const options& opts, const char* infile, const char* outfile, const stamp_clock& clock,
             convert_result& result, const before_close_fn& before_close) {
    result = convert_result{};
    src_disc src;
    // A damaged image can crash LibDsk while it opens it or reads its directory: then the
    // run says so and ends with status 1, before any output exists.
    source_crash_guard crash_guard(infile);
    if (int err = src_open_disc(src, infile, opts.itype, opts.icomp, opts.cpm != 0); err != 0) {
        result.open_err = err;
        result.sys_errno = errno;
        return;
    }
    result.other_layout_files = src_other_layout_files(src);
    crash_guard.release();

    // Creating the output truncates it at once: never let that be the source.
    if (same_file(infile, outfile)) {
        result.create_err = ERR_SAME_FILE;
        dsk_close_handle(src.src_drv);
        return;
    }

    // The image is made under a temporary name where it can be, and replaces the output
    // path only when the run succeeds.
    const output_format& format = format_for_size(opts.size);
    output_target target;
    if (int err = output_prepare(outfile, opts.otype, opts.ocomp, *format.spec, target);
        err != ERR_OK) {
        result.create_err = err;
        dsk_close_handle(src.src_drv);
        return;
    }

    std::unique_ptr<out_disc> disc;
    if (int err =
            cpm_create_disc(&disc, output_write_path(target), opts.otype, opts.ocomp, *format.spec,
                            format.stamps ? 1 : 0, clock, output_written(target));
        err != ERR_OK) {
        result.create_err = err;
        result.sys_errno = errno;
        dsk_close_handle(src.src_drv);
        disc.reset(); // closing writes some image types out: before the temporary file goes
        output_abandon(target);
        return;
    }

    dos_state dos;
    result.label_err = copy_all(src, *disc, opts.xlt != 0, result.copies);
    if (result.label_err == ERR_OK && opts.dos && format.dos != nullptr) {
        result.overlaid = true;
        result.dos_err = dos_overlay(format, *disc, dos);
        if (result.dos_err == ERR_OK) {
            result.dos_left_off = dos.left_off;
        }
    }

    dsk_close_handle(src.src_drv);
    if (before_close) {
        before_close(*disc, result.overlaid ? &dos : nullptr);
    }
    result.close_err = cpm_close_disc(std::move(disc));
    if (result.close_err == ERR_OK) {
        result.close_err = output_verify(target, opts.otype, opts.ocomp, *format.spec);
    }
    if (result.close_err != ERR_OK) {
        result.sys_errno = errno;
        output_abandon(target);
        return;
    }
    if (int err = output_commit(target); err != ERR_OK) {
        result.close_err = err;
        result.sys_errno = errno;
    }
}

} // namespace quarneld
