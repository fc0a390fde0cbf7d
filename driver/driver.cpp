// SPDX-License-Identifier: GPL-3.0-or-later
// The command line, the console lines of a run and its exit status.
#include "driver/driver.h"

#include "common/display.h"
#include "common/errors.h"
#include "common/libdsk.h"

#include <cerrno>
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
        o.dos = 1;
        o.size = 720;
    } else if (std::strcmp(text, "cpm") == 0) {
        o.cpm = 1;
    } else if (std::strcmp(text, "xlt") == 0) {
        o.xlt = 1;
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

// Writes a text from outside the program (an environment value) with each control byte
// (below 0x20, or 0x7F) as '?', so that none reaches the terminal.
void put_shown(const char* text, std::FILE* to) {
    constexpr unsigned char first_printable = 0x20;
    constexpr unsigned char delete_char = 0x7F;
    for (const char* p = text; *p != '\0'; ++p) {
        const auto b = static_cast<unsigned char>(*p);
        std::fputc(b < first_printable || b == delete_char ? '?' : b, to);
    }
}

// Every line of a run, in the order of the run, and its exit status.
int report_run(const command_line& cl, const convert_result& r) {
    // A system error's text is read from errno: give it back its value of the moment.
    errno = r.sys_errno;
    if (r.open_err != 0) {
        std::fprintf(stderr, "Can't open %s: %s\n", cl.infile, error_text(r.open_err));
        return 1;
    }
    warn_source(r.odd_raw_size, r.no_directory, cl.infile);
    warn_layout(cl.opts.cpm != 0, r.other_layout_files, cl.infile);
    if (r.create_err != 0) {
        std::fprintf(stderr, "Can't create %s: %s\n", cl.outfile, error_text(r.create_err));
        return 1;
    }
    report_copies(r.copies);
    if (r.label_err != ERR_OK) {
        std::fprintf(stderr, "Cannot make label on %s: %s\n", cl.outfile, error_text(r.label_err));
    }
    if (r.dos_err != ERR_OK) {
        std::fprintf(stderr, "Cannot do DOS sync on %s: %s\n", cl.outfile, error_text(r.dos_err));
    } else if (r.dos_left_off > 0) {
        std::fprintf(stderr,
                     "Warning: %s: the DOS directory is full; %d entries are on the CP/M side "
                     "only.\n",
                     cl.outfile, r.dos_left_off);
    }
    if (r.dos_nul_named > 0) {
        std::fprintf(stderr,
                     "Warning: %s: %d entries are on the CP/M side only: their names begin with "
                     "a zero byte.\n",
                     cl.outfile, r.dos_nul_named);
    }
    if (r.close_err != 0) {
        std::fprintf(stderr, "Cannot close %s: %s\n", cl.outfile, error_text(r.close_err));
        return 1;
    }
    return convert_status(r);
}

} // namespace

bool parse_command_line(int argc, char** argv, command_line& cl) {
    cl = command_line{};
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

// The per-file lines of the walk. Name and type bytes come from the disc and are shown
// safely; the precision of each format still pads and cuts the field.
void report_copies(const copy_report& r) {
    for (int i = 0; i < r.count; ++i) {
        const copy_event& ev = r.events[i];
        const shown_name n =
            show_name(std::span(ev.entry).subspan<entry_at::name, name_type_len>());
        if (ev.what == copy_event::kind::skipped_label) {
            std::fprintf(stderr, "Skipped label: <%d>%-8.8s.%-3.3s\n", ev.entry[entry_at::al],
                         n.name.data(), n.type.data());
        } else {
            std::fprintf(stderr, "Failed to convert file: <%d>%-8.8s.%-3.3s (%s)\n",
                         ev.entry[entry_at::user], n.name.data(), n.type.data(),
                         error_text(ev.code));
        }
    }
}

int quarneld_main(int argc, char** argv) {
    command_line cl;
    if (!parse_command_line(argc, argv, cl)) {
        usage(program_name);
        return 1;
    }
    if (cl.mode != run_mode::convert) {
        return run_info_mode(cl, program_name);
    }

    stamp_clock clock;
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr) {
        const epoch_text kind = parse_source_date_epoch(epoch, clock);
        if (kind != epoch_text::moment) {
            std::fputs(kind == epoch_text::too_late
                           ? "SOURCE_DATE_EPOCH is later than 2099-12-31 23:59:59 UTC, the last "
                             "moment a datestamp holds: "
                           : "SOURCE_DATE_EPOCH is not a whole number of seconds since 1970: ",
                       stderr);
            put_shown(epoch, stderr);
            std::fputc('\n', stderr);
            return 1;
        }
    }

    dsk_reportfunc_set(report_msg, report_end);

    convert_result result;
    convert(cl.opts, cl.infile, cl.outfile, clock, result);
    return report_run(cl, result);
}

} // namespace quarneld
