// SPDX-License-Identifier: GPL-3.0-or-later
// The runs that make no output: --list, --help and --version. Each is an option text that no
// conversion takes, so no command line that converts changes its meaning.
#include "driver/driver.h"

#include "common/errors.h"
#include "common/libdsk.h"
#include "common/program.h"
#include "copy/copy.h"
#include "driver/convert.h"

#include <cerrno>
#include <cstring>

namespace quarneld {

void version() {
    std::printf("%.*s %s\n", static_cast<int>(program_name.size()), program_name.data(),
                QUARNELD_VERSION);
}

int run_info_mode(const command_line& cl, const char* name) {
    switch (cl.mode) {
    case run_mode::help:
        help(name);
        return exit_done;
    case run_mode::version:
        version();
        return exit_done;
    case run_mode::convert:
    case run_mode::list:
        break;
    }
    return exit_failed;
}

void list_main(const command_line& cl, convert_result& result, console& out) {
    const options& opts = cl.opts;
    crash_report crash;
    prepare_crash_report(result, cl, out, crash);
    run_source source(crash);
    src_disc& src = source.src;
    const bool opened = open_run_source(opts, cl.infile, source, result) == ERR_OK;
    if (!report_source(result, cl, out) || !opened) {
        return;
    }
    // The directory was read as a conversion reads it; the dry run reads the files ahead when
    // the run is strict, so that a file the conversion fails for unreadable sectors is read
    // to its end and its note can say what -salvage would keep.
    walk_sink sink = dry_sink_of(opts);
    copy_all(src, sink, opts, result.walk);
    note_merge_use(src, result);
    dsk_close_handle(src.src_drv);
    if (!opts.json) {
        print_listing(result, cl);
    }
}

} // namespace quarneld
