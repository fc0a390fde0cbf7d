// SPDX-License-Identifier: GPL-3.0-or-later
// The command line: one table of every option, from which the reading of the arguments, the
// usage text and the lines --help adds are all derived.
#include "driver/driver.h"

#include "common/program.h"
#include "cpmdisc/cpmdisc.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace quarneld {

namespace {

// The runs an option may be given in.
enum accepted_in : unsigned {
    in_convert = 1,
    in_list = 2,
    in_any = in_convert | in_list,
};

enum class option_kind {
    mode,  // names the run: --list, --help, --version
    flag,  // a setting turned on; may select the output size
    value, // takes a value: after "=" or the next argument
};

struct option_row {
    const char* name; // the option text: the argument after its one or two dashes
    option_kind kind;
    const char* help;      // its line's text in --help
    bool in_usage = false; // the line is one of the usage text's ten, else only in --help
    unsigned accepted = in_any;
    run_mode mode = run_mode::convert;     // a mode: the run it names
    bool options::*flag = nullptr;         // a flag: the setting it turns on, if any
    bool options::*also = nullptr;         // a flag: a second setting it turns on, if any
    int size = 0;                          // a flag: the output size it selects, if any
    const char* options::*value = nullptr; // a value: where it goes
    bool repeated = false;                 // a value: each one is kept (-merge), not the last
    const char* value_word = "type";       // a value: its word in the option's line
};

// Every option, in the order of --help: the usage text's ten lines first. The flags after them
// are in --help and the manual only, so that the usage text stays as it always was. Flags
// and modes match their whole option text, case-sensitively. A value option matches the first
// characters of the option text, as many as its name has ("itypes=raw" sets -itype); its
// value is fetched before its name is looked at. An option may be repeated: the last wins
// (-merge keeps each one, up to max_merge_images).
constexpr std::array<option_row, 18> option_table{{
    {.name = "itype",
     .kind = option_kind::value,
     .help = "Input file type (default=autodetect)",
     .in_usage = true,
     .value = &options::itype},
    {.name = "otype",
     .kind = option_kind::value,
     .help = "Output file type (default=dsk)",
     .in_usage = true,
     .accepted = in_convert,
     .value = &options::otype},
    {.name = "icomp",
     .kind = option_kind::value,
     .help = "Input compression (default=autodetect)",
     .in_usage = true,
     .value = &options::icomp},
    {.name = "ocomp",
     .kind = option_kind::value,
     .help = "Output compression (default=none)",
     .in_usage = true,
     .accepted = in_convert,
     .value = &options::ocomp},
    {.name = "cpm",
     .kind = option_kind::flag,
     .help = "Input disk is CP/M format",
     .in_usage = true,
     .flag = &options::cpm},
    {.name = "xlt",
     .kind = option_kind::flag,
     .help = "Attempt to convert file headers",
     .in_usage = true,
     .flag = &options::xlt},
    {.name = "180",
     .kind = option_kind::flag,
     .help = "Output 180k disc image",
     .in_usage = true,
     .accepted = in_convert,
     .size = 180},
    {.name = "720",
     .kind = option_kind::flag,
     .help = "Output 720k disc image",
     .in_usage = true,
     .accepted = in_convert,
     .size = 720},
    {.name = "dos",
     .kind = option_kind::flag,
     .help = "Output DOS disc image",
     .in_usage = true,
     .accepted = in_convert,
     .flag = &options::dos,
     .size = 720},
    {.name = "json",
     .kind = option_kind::flag,
     .help = "Write a report of the run in JSON on standard output",
     .flag = &options::json},
    {.name = "salvage",
     .kind = option_kind::flag,
     .help = "Copy files with unreadable sectors, filled, and say where",
     .flag = &options::salvage},
    {.name = "keepbad",
     .kind = option_kind::flag,
     .help = "As -salvage, keeping sectors that read with a data error",
     .flag = &options::keep_bad,
     .also = &options::salvage},
    {.name = "auto",
     .kind = option_kind::flag,
     .help = "Input disk layout: CP/M format when only that one holds files",
     .flag = &options::auto_layout},
    {.name = "map",
     .kind = option_kind::flag,
     .help = "Read every sector: with --list a map of the disc",
     .flag = &options::map},
    {.name = "merge",
     .kind = option_kind::value,
     .help = "Another image of the same disc (up to 8)",
     .repeated = true,
     .value_word = "file"},
    {.name = "list",
     .kind = option_kind::mode,
     .help = "List what a conversion of infile.dsk would make (no outfile.dsk)",
     .mode = run_mode::list},
    {.name = "help", .kind = option_kind::mode, .help = "Show this text", .mode = run_mode::help},
    {.name = "version",
     .kind = option_kind::mode,
     .help = "Show the program's version",
     .mode = run_mode::version},
}};

// -dos lays the DOS filesystem of the output format over it; the format is the one of the
// size that the last size option chose, and -dos itself chooses one. So every size an option
// can choose must name a format with a DOS shape.
constexpr bool every_chosen_size_has_a_dos_shape() {
    for (const option_row& row : option_table) {
        if (row.flag == &options::dos && row.size == 0) {
            return false;
        }
        if (row.size != 0 && format_for_size(row.size).dos == nullptr) {
            return false;
        }
    }
    return true;
}

// A source layout that an option chooses is chosen by the row of that name, which sets the
// flag that src_layout_of reads.
constexpr bool every_layout_option_is_a_row() {
    for (const src_layout& layout : src_layouts) {
        if (layout.option == nullptr) {
            continue;
        }
        const std::string_view name = std::string_view(layout.option).substr(1); // after "-"
        bool found = false;
        for (const option_row& row : option_table) {
            found = found || (row.name == name && row.flag == &options::cpm);
        }
        if (!found) {
            return false;
        }
    }
    return true;
}
#if QUARNELD_CONSTEXPR_ADDRESSES
static_assert(every_chosen_size_has_a_dos_shape(),
              "-dos could be given with a format that has no DOS shape");
static_assert(every_layout_option_is_a_row(), "a source layout's option is not in the table");
#endif

// The text of a line: "-name:" or "-name type:" (two dashes for a mode), padded to the column
// where the descriptions start.
constexpr int help_column = 13;

void write_option_line(std::FILE* to, const option_row& row) {
    char left[32];
    std::snprintf(left, sizeof left, "%s%s%s%s:", row.kind == option_kind::mode ? "--" : "-",
                  row.name, row.kind == option_kind::value ? " " : "",
                  row.kind == option_kind::value ? row.value_word : "");
    std::fprintf(to, "%-*s%s\n", help_column, left, row.help);
}

const option_row* find_whole(const char* text) {
    for (const option_row& row : option_table) {
        if (row.kind != option_kind::value && std::strcmp(text, row.name) == 0) {
            return &row;
        }
    }
    return nullptr;
}

const option_row* find_value(const char* text) {
    for (const option_row& row : option_table) {
        if (row.kind == option_kind::value &&
            std::strncmp(text, row.name, std::strlen(row.name)) == 0) {
            return &row;
        }
    }
    return nullptr;
}

// False when a repeated option is given more often than it may be.
bool apply(const option_row& row, const char* value, command_line& cl) {
    switch (row.kind) {
    case option_kind::mode:
        cl.mode = row.mode;
        break;
    case option_kind::flag:
        if (row.flag != nullptr) {
            cl.opts.*row.flag = true;
        }
        if (row.also != nullptr) {
            cl.opts.*row.also = true;
        }
        if (row.size != 0) {
            cl.opts.size = row.size;
        }
        break;
    case option_kind::value:
        if (row.repeated) {
            if (cl.opts.merge_count >= max_merge_images) {
                return false;
            }
            cl.opts.merge[cl.opts.merge_count++] = value;
        } else {
            cl.opts.*row.value = value;
        }
        break;
    }
    return true;
}

// A whole command line of --help or --version is that one option.
constexpr int alone_argc = 2; // the program path and the option

// Whether the arguments read make a whole command line for the mode asked for: two file
// names for a conversion; for --list one, and only options a listing takes; --help and
// --version alone.
bool command_complete(const command_line& cl, unsigned accepted) {
    switch (cl.mode) {
    case run_mode::convert:
        return cl.infile != nullptr && cl.outfile != nullptr && (accepted & in_convert) != 0;
    case run_mode::list:
        return cl.infile != nullptr && cl.outfile == nullptr && (accepted & in_list) != 0;
    case run_mode::help:
    case run_mode::version:
        return cl.argc == alone_argc;
    }
    return false;
}

} // namespace

bool parse_command_line(int argc, char** argv, command_line& cl) {
    cl = command_line{};
    cl.argc = argc;
    cl.argv = argv;
    unsigned accepted = in_any; // the runs that take every option given so far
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
        const option_row* row = find_whole(text);
        const char* value = nullptr;
        if (row == nullptr) {
            value = std::strchr(text, '=');
            if (value != nullptr) {
                ++value;
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                return false;
            }
            row = find_value(text);
            if (row == nullptr) {
                return false;
            }
        }
        accepted &= row->accepted;
        if (!apply(*row, value, cl)) {
            return false;
        }
    }
    // -auto chooses the layout that -cpm names: both at once ask for two things.
    if (cl.opts.auto_layout && cl.opts.cpm) {
        return false;
    }
    return command_complete(cl, accepted);
}

void write_usage(std::FILE* to, const char* name) {
    std::fprintf(to, "Syntax: %s {options} infile.dsk outfile.dsk\n\n", name);
    std::fputs("Options:\n", to);
    for (const option_row& row : option_table) {
        if (row.in_usage) {
            write_option_line(to, row);
        }
    }
}

void usage(const char* name) {
    write_usage(stderr, name);
}

void help(const char* name) {
    write_usage(stdout, name);
    for (const option_row& row : option_table) {
        if (!row.in_usage) {
            write_option_line(stdout, row);
        }
    }
    std::fprintf(stdout, "%-*s%s\n", help_column, "--:", "End of options: file names follow");
}

void write_bash_completion(std::FILE* to) {
    const int name_len = static_cast<int>(program_name.size());
    const char* name = program_name.data();
    std::fprintf(to,
                 "# bash completion for %.*s, made from the program's table of options.\n"
                 "_%.*s() {\n",
                 name_len, name, name_len, name);
    std::fputs("    local cur=${COMP_WORDS[COMP_CWORD]}\n"
               "    local i\n"
               "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
               "        # After \"--\" every argument is a file name.\n"
               "        if [[ ${COMP_WORDS[i]} == -- ]]; then\n"
               "            mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n"
               "            return 0\n"
               "        fi\n"
               "    done\n"
               "    case ${COMP_WORDS[COMP_CWORD - 1]} in\n",
               to);
    // The options that take the next argument as their value: a LibDsk type or compression
    // name, which is not offered (a file, as -merge takes, is).
    const char* sep = "    ";
    for (const option_row& row : option_table) {
        if (row.kind == option_kind::value && !row.repeated) {
            std::fprintf(to, "%s-%s", sep, row.name);
            sep = " | ";
        }
    }
    std::fputs(")\n"
               "        COMPREPLY=()\n"
               "        return 0\n"
               "        ;;\n"
               "    esac\n"
               "    if [[ $cur == -* ]]; then\n"
               "        mapfile -t COMPREPLY < <(compgen -W '",
               to);
    sep = "";
    for (const option_row& row : option_table) {
        std::fprintf(to, "%s%s%s", sep, row.kind == option_kind::mode ? "--" : "-", row.name);
        sep = " ";
    }
    std::fputs("' -- \"$cur\")\n"
               "    else\n"
               "        mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n"
               "    fi\n"
               "}\n",
               to);
    std::fprintf(to, "complete -o filenames -F _%.*s %.*s\n", name_len, name, name_len, name);
}

} // namespace quarneld
