// SPDX-License-Identifier: GPL-3.0-or-later
// The program: the runs it makes, the progress display and the exit status.
#include "driver/driver.h"

#include "common/digest.h"
#include "common/errors.h"
#include "common/libdsk.h"
#include "common/program.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace quarneld {

namespace {

// The usage text's name for the program.
constexpr const char* usage_name = program_name_caps.data();

// Whether standard output is /dev/null.
bool stdout_is_null() {
    struct stat out {};
    struct stat null {};
    return fstat(STDOUT_FILENO, &out) == 0 && S_ISCHR(out.st_mode) &&
           stat("/dev/null", &null) == 0 && out.st_rdev == null.st_rdev;
}

void report_msg_unflushed(const char* text) {
    std::printf("%s\r", text);
}

void report_end_unflushed() {
    std::printf("\r%-79.79s\r", "");
}

// A conversion: its clock, the run, then every line it gives rise to.
void convert_main(const command_line& cl, convert_result& result, console& out) {
    stamp_clock clock;
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr) {
        result.epoch = parse_source_date_epoch(epoch, clock);
        if (result.epoch != epoch_text::moment) {
            report_epoch(result, epoch, out);
            return;
        }
    }

    if (!cl.opts.json) {
        // Progress that nobody sees is written all the same, in one go at the end: the bytes
        // are the same, without a flush at every line.
        if (stdout_is_null()) {
            dsk_reportfunc_set(report_msg_unflushed, report_end_unflushed);
        } else {
            dsk_reportfunc_set(report_msg, report_end);
        }
    }
    crash_report crash;
    prepare_crash_report(result, cl, out, crash);
    convert(cl.opts, cl.infile, cl.outfile, clock, result, {}, &crash);
    report_run(result, cl, out);
}

// The run that the command line asks for.
void run_main(const command_line& cl, convert_result& result, console& out) {
    if (cl.mode == run_mode::list) {
        list_main(cl, result, out);
    } else {
        convert_main(cl, result, out);
    }
}

} // namespace

void report_msg(const char* text) {
    // The text ends without a line feed, so it needs the flush to show at once; the next text
    // starts over it at column 0.
    std::printf("%s\r", text);
    std::fflush(stdout);
}

void report_end() {
    // The empty string padded to 79 blanks wipes the progress text, one column short of 80 so that
    // the cursor does not wrap.
    std::printf("\r%-79.79s\r", "");
    std::fflush(stdout);
}

int quarneld_main(int argc, char** argv) {
    command_line cl;
    if (!parse_command_line(argc, argv, cl)) {
        usage(usage_name);
        return exit_failed;
    }
    if (cl.mode == run_mode::help || cl.mode == run_mode::version) {
        return run_info_mode(cl, usage_name);
    }
    console out;
    convert_result result;
    if (!cl.opts.json) {
        run_main(cl, result, out);
        return run_status(result, cl);
    }

    // -json: standard output carries the report alone, so LibDsk's progress goes nowhere.
    out.keep = true;
    const dsk_reports_silenced quiet;
    result.source.digested = digest_file(cl.infile, result.source.digest, result.source.bytes);
    run_main(cl, result, out);
    const int status = run_status(result, cl);
    if (cl.mode == run_mode::convert && status != exit_failed) {
        result.output.digested = digest_file(cl.outfile, result.output.digest, result.output.bytes);
    }
    // A reader that went away is a failure to write the report, not a signal that ends the
    // run unannounced.
    int write_errno = 0;
    {
        const sigpipe_held held;
        result.report_err = write_json(result, cl, out, status);
        write_errno = errno;
    }
    if (result.report_err != ERR_OK) {
        errno = write_errno;
        say(out, line_kind::message, "Cannot write the JSON report: %s\n",
            error_text(result.report_err));
    }
    return run_status(result, cl);
}

} // namespace quarneld
