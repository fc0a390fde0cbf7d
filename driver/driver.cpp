// SPDX-License-Identifier: GPL-3.0-or-later
// The program: the runs it makes, the progress display and the exit status.
#include "driver/driver.h"

#include "common/errors.h"
#include "common/libdsk.h"

#include <cstdio>
#include <cstdlib>

namespace quarneld {

namespace {

constexpr const char* program_name = "QUARNELD";

// A conversion: its clock, the run, then every line it gives rise to; its exit status.
int convert_main(const command_line& cl, convert_result& result, console& out) {
    stamp_clock clock;
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr) {
        if (!parse_source_date_epoch(epoch, clock)) {
            say(out, line_kind::message,
                "SOURCE_DATE_EPOCH is not a whole number of seconds since 1970: %s\n", epoch);
            return 1;
        }
    }

    dsk_reportfunc_set(report_msg, report_end);
    convert(cl.opts, cl.infile, cl.outfile, clock, result);
    return report_run(result, cl, out);
}

} // namespace

void report_msg(const char* text) {
    std::printf("%s\r", text);
    std::fflush(stdout);
}

void report_end() {
    std::printf("\r%-79.79s\r", "");
    std::fflush(stdout);
}

int quarneld_main(int argc, char** argv) {
    command_line cl;
    if (!parse_command_line(argc, argv, cl)) {
        usage(program_name);
        return 1;
    }
    if (cl.mode == run_mode::help || cl.mode == run_mode::version) {
        return run_info_mode(cl, program_name);
    }
    console out;
    convert_result result;
    if (cl.mode == run_mode::list) {
        return list_main(cl, result, out);
    }
    return convert_main(cl, result, out);
}

} // namespace quarneld
