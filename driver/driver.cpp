// SPDX-License-Identifier: GPL-3.0-or-later
// The command line, the console lines of a run and its exit status.
#include "driver/driver.h"

#include "common/errors.h"
#include "common/libdsk.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quarneld {

namespace {

constexpr const char* program_name = "QUARNELD";

constexpr const char* options_text = "Options:\n"
                                     "-itype type: Input file type (default=autodetect)\n"
                                     "-otype type: Output file type (default=dsk)\n"
                                     "-icomp type: Input compression (default=autodetect)\n"
                                     "-ocomp type: Output compression (default=none)\n"
                                     "-cpm:        Input disk is CP/M format\n"
                                     "-xlt:        Attempt to convert file headers\n"
                                     "-180:        Output 180k disc image\n"
                                     "-720:        Output 720k disc image\n"
                                     "-dos:        Output DOS disc image\n";

constexpr std::size_t value_prefix_len = 5; // "itype", "otype", "icomp", "ocomp"

bool set_flag(options& o, const char* text) {
    if (std::strcmp(text, "180") == 0) {
        o.size = 180;
    } else if (std::strcmp(text, "720") == 0) {
        o.size = 720;
    } else if (std::strcmp(text, "dos") == 0) {
        o.dos = true;
        o.size = 720;
    } else if (std::strcmp(text, "cpm") == 0) {
        o.cpm = true;
    } else if (std::strcmp(text, "xlt") == 0) {
        o.xlt = true;
    } else {
        return false;
    }
    return true;
}

bool set_value(options& o, const char* text, const char* value) {
    if (std::strncmp(text, "itype", value_prefix_len) == 0) {
        o.itype = value;
    } else if (std::strncmp(text, "otype", value_prefix_len) == 0) {
        o.otype = value;
    } else if (std::strncmp(text, "icomp", value_prefix_len) == 0) {
        o.icomp = value;
    } else if (std::strncmp(text, "ocomp", value_prefix_len) == 0) {
        o.ocomp = value;
    } else {
        return false;
    }
    return true;
}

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

bool parse_command_line(int argc, char** argv, command_line& cl) {
    cl = command_line{};
    cl.argc = argc;
    cl.argv = argv;
    bool end_of_options = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--") == 0) {
            end_of_options = true;
            continue;
        }
        if (end_of_options || arg[0] != '-') {
            if (cl.infile == nullptr) {
                cl.infile = arg;
            } else if (cl.outfile == nullptr) {
                cl.outfile = arg;
            } else {
                return false;
            }
            continue;
        }
        const char* text = arg + 1;
        if (*text == '-') {
            ++text;
        }
        if (set_mode(cl, text)) {
            continue;
        }
        cl.output_named = cl.output_named || is_output_option(text);
        if (set_flag(cl.opts, text)) {
            continue;
        }
        const char* value = std::strchr(text, '=');
        if (value != nullptr) {
            ++value;
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            return false;
        }
        if (!set_value(cl.opts, text, value)) {
            return false;
        }
    }
    return command_complete(cl, argc);
}

void usage(const char* name) {
    write_usage(stderr, name);
}

void write_usage(std::FILE* to, const char* name) {
    std::fprintf(to, "Syntax: %s {options} infile.dsk outfile.dsk\n\n", name);
    std::fputs(options_text, to);
}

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
