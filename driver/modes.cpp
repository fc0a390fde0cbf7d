// SPDX-License-Identifier: GPL-3.0-or-later
// The options that make no output: --list, --help and --version, and the --list run. Each is
// an option text that no conversion takes, so no command line that converts changes its
// meaning.
#include "driver/driver.h"

#include "common/libdsk.h"
#include "copy/copy.h"

#include <cerrno>
#include <cstring>

namespace quarneld {

namespace {

// The lines that --help adds after the usage text, aligned with the options text.
constexpr const char* info_options_text =
    "--list:      List what a conversion of infile.dsk would make (no outfile.dsk)\n"
    "--help:      Show this text\n"
    "--version:   Show the program's version\n";

constexpr const char* program = "quarneld";

// The options that shape only the output: whole texts for the flags, the first five
// characters for those that take a value (as the command line reads them).
constexpr const char* output_flags[] = {"180", "720", "dos"};
constexpr const char* output_values[] = {"otype", "ocomp"};
constexpr std::size_t value_prefix_len = 5;

// A whole command line of --help or --version is that one option.
constexpr int alone_argc = 2; // the program path and the option

} // namespace

bool set_mode(command_line& cl, const char* text) {
    if (std::strcmp(text, "list") == 0) {
        cl.mode = run_mode::list;
    } else if (std::strcmp(text, "help") == 0) {
        cl.mode = run_mode::help;
    } else if (std::strcmp(text, "version") == 0) {
        cl.mode = run_mode::version;
    } else {
        return false;
    }
    return true;
}

bool is_output_option(const char* text) {
    for (const char* flag : output_flags) {
        if (std::strcmp(text, flag) == 0) {
            return true;
        }
    }
    for (const char* value : output_values) {
        if (std::strncmp(text, value, value_prefix_len) == 0) {
            return true;
        }
    }
    return false;
}

bool command_complete(const command_line& cl, int argc) {
    switch (cl.mode) {
    case run_mode::convert:
        return cl.infile != nullptr && cl.outfile != nullptr;
    case run_mode::list:
        return cl.infile != nullptr && cl.outfile == nullptr && !cl.output_named;
    case run_mode::help:
    case run_mode::version:
        return argc == alone_argc;
    }
    return false;
}

void help(const char* name) {
    write_usage(stdout, name);
    std::fputs(info_options_text, stdout);
}

void version() {
    std::printf("%s %s\n", program, QUARNELD_VERSION);
}

int run_info_mode(const command_line& cl, const char* name) {
    switch (cl.mode) {
    case run_mode::help:
        help(name);
        return 0;
    case run_mode::version:
        version();
        return 0;
    case run_mode::convert:
    case run_mode::list:
        break;
    }
    return 1;
}

int list_main(const command_line& cl, convert_result& result, console& out) {
    const options& opts = cl.opts;
    result = convert_result{};
    src_disc src;
    if (int err = src_open_disc(src, cl.infile, opts.itype, opts.icomp, opts.cpm);
        err != DSK_ERR_OK) {
        result.open_err = err;
        result.sys_errno = errno;
        report_source(result, cl, out);
        return 1;
    }
    result.other_layout_files = src_other_layout_files(src);
    report_source(result, cl, out);

    copy_target target = dry_target();
    copy_all(src, target, opts, result.walk);
    dsk_close_handle(src.src_drv);
    print_listing(result, cl);
    return 0;
}

} // namespace quarneld
