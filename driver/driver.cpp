// The command line and the order of the run.
#include "driver/driver.h"

#include "common/errors.h"
#include "common/libdsk.h"
#include "cpmdisc/cpmdisc.h"
#include "dosoverlay/dosoverlay.h"
#include "driver/output_target.h"
#include "source/source.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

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

// Text of a source that LibDsk's type detection would read for ever.
constexpr const char* endless_source_text =
    "Source is a character device or FIFO; name its type with -itype.";
constexpr const char* same_file_text = "Output image is the source image.";

// Creating an apridisk image crashes LibDsk 1.5.9 (its driver writes through a null file
// handle), so that type is refused before LibDsk is asked.
constexpr const char* uncreatable_type = "apridisk";
constexpr const char* uncreatable_text = "LibDsk cannot create images of this type.";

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

// The output disc of each size setting, and whether it keeps datestamps and a label.
struct disc_choice {
    const disc_spec* spec;
    int stamps;
};

disc_choice choose_disc(int size) {
    switch (size) {
    case 180:
        return {&spec_180k, 0};
    case 720:
        return {&spec_720k, 1};
    default:
        return {&spec_default, 1};
    }
}

bool is_endless_source(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode));
}

bool same_file(const char* a, const char* b) {
    struct stat sa {};
    struct stat sb {};
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Ends a run whose output cannot be created: the source is closed first.
int cannot_create(src_disc& src, const char* outfile, const char* text) {
    dsk_close_handle(src.src_drv);
    std::fprintf(stderr, "Can't create %s: %s\n", outfile, text);
    return 1;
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
    return cl.infile != nullptr && cl.outfile != nullptr;
}

void usage(const char* name) {
    std::fprintf(stderr, "Syntax: %s {options} infile.dsk outfile.dsk\n\n", name);
    std::fputs(options_text, stderr);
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
    const options& opts = cl.opts;

    stamp_clock clock;
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr) {
        if (!parse_source_date_epoch(epoch, clock)) {
            std::fprintf(stderr,
                         "SOURCE_DATE_EPOCH is not a whole number of seconds since 1970: %s\n",
                         epoch);
            return 1;
        }
    }

    dsk_reportfunc_set(report_msg, report_end);

    src_disc src;
    src.cpm = opts.cpm;
    src.skew_table = make_skew_table(opts.cpm != 0);

    if (opts.itype == nullptr && is_endless_source(cl.infile)) {
        std::fprintf(stderr, "Can't open %s: %s\n", cl.infile, endless_source_text);
        return 1;
    }
    DSK_PDRIVER drv = nullptr;
    int err = dsk_open(&drv, cl.infile, opts.itype, opts.icomp);
    if (err == DSK_ERR_OK) {
        src.src_drv.reset(drv);
        err = src_read_dir(src);
    }
    if (err != DSK_ERR_OK) {
        dsk_close_handle(src.src_drv);
        std::fprintf(stderr, "Can't open %s: %s\n", cl.infile, error_text(err));
        return 1;
    }

    // Creating the output truncates it at once: never let that be the source.
    if (same_file(cl.infile, cl.outfile)) {
        return cannot_create(src, cl.outfile, same_file_text);
    }
    if (std::strcmp(opts.otype, uncreatable_type) == 0) {
        return cannot_create(src, cl.outfile, uncreatable_text);
    }

    // The image is made under a temporary name where it can be, and replaces the output
    // path only when the run succeeds.
    output_target target;
    output_prepare(cl.outfile, target);

    const disc_choice choice = choose_disc(opts.size);
    std::unique_ptr<out_disc> disc;
    err = cpm_create_disc(&disc, output_write_path(target), opts.otype, opts.ocomp, *choice.spec,
                          choice.stamps, clock);
    if (err != ERR_OK) {
        const int status = cannot_create(src, cl.outfile, error_text(err));
        disc.reset(); // closing writes some image types out: before the temporary file goes
        output_abandon(target);
        return status;
    }

    err = copy_all(src, *disc, opts.xlt != 0);
    if (err != ERR_OK) {
        std::fprintf(stderr, "Cannot make label on %s: %s\n", cl.outfile, error_text(err));
    } else if (opts.dos && (opts.size == 180 || opts.size == 720)) {
        if (int dos_err = dos_overlay(opts.size, *disc); dos_err != ERR_OK) {
            std::fprintf(stderr, "Cannot do DOS sync on %s: %s\n", cl.outfile, error_text(dos_err));
        }
    }

    dsk_close_handle(src.src_drv);
    err = cpm_close_disc(std::move(disc));
    if (err == ERR_OK) {
        err = output_verify(target, opts.otype, opts.ocomp, *choice.spec);
    }
    if (err != ERR_OK) {
        std::fprintf(stderr, "Cannot close %s: %s\n", cl.outfile, error_text(err));
        output_abandon(target);
        return 1;
    }
    if (err = output_commit(target); err != ERR_OK) {
        std::fprintf(stderr, "Cannot close %s: %s\n", cl.outfile, error_text(err));
        return 1;
    }
    return 0;
}

} // namespace quarneld
