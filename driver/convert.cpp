// SPDX-License-Identifier: GPL-3.0-or-later
// The order of the run.
#include "driver/convert.h"

#include "common/errors.h"
#include "driver/output_target.h"
#include "driver/run_signals.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <sys/stat.h>

namespace quarneld {

namespace {

bool same_file(const char* a, const char* b) {
    struct stat sa {};
    struct stat sb {};
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Copies a name that LibDsk gives (or none) into a record's own text.
void copy_name(const char* name, std::array<char, 32>& to) {
    to.fill('\0');
    if (name != nullptr) {
        std::snprintf(to.data(), to.size(), "%s", name);
    }
}

} // namespace

void note_source(src_disc& src, const options& opts, convert_result& result) {
    if (opts.auto_layout) {
        if (int err = src_auto_layout(src, result.auto_cpm); err != ERR_OK) {
            result.open_err = err;
            result.sys_errno = errno;
            dsk_close_handle(src.src_drv);
            return;
        }
    }
    if (opts.map) {
        src.tell_weak = true;
        result.mapped = src_map_disc(src, result.map) == DSK_ERR_OK;
    }
    if (opts.json) {
        // Read now, so that the walk finds every sector already read.
        result.source.disc_hashed =
            src_disc_sha1(src, result.source.disc_sha1, result.source.disc_complete) == DSK_ERR_OK;
    }
    copy_name(dsk_drvname(src.src_drv.get()), result.source.type);
    copy_name(dsk_compname(src.src_drv.get()), result.source.compression);
    result.odd_raw_size = src_odd_raw_size(src);
    result.other_layout_files = src_other_layout_files(src);
    result.no_directory = src_holds_no_directory(src, result.other_layout_files);
    result.dir_damage = src.dir_damage;
    result.dir_damage_count = src.dir_damage_count;
}

namespace {

// Whether the output would replace the source or one of the -merge images.
bool replaces_an_input(const options& opts, const char* infile, const char* outfile) {
    for (int k = 0; k < opts.merge_count; ++k) {
        if (same_file(opts.merge[k], outfile)) {
            return true;
        }
    }
    return same_file(infile, outfile);
}

// Opens and reads each -merge image, each under its own crash texts, then merges the inputs
// and loads the directory; notes what the messages and the report say of the images.
int open_merge_images(const options& opts, run_source& s, convert_result& result) {
    src_disc& src = s.src;
    for (int k = 0; k < opts.merge_count; ++k) {
        const auto at = static_cast<std::size_t>(k);
        std::optional<source_crash_guard> guard;
        if (at < s.crash.merge_console.size()) {
            guard.emplace(s.crash.merge_console[at], s.crash.merge_json[at]);
        }
        if (int err = src_merge_add(src, opts.merge[k]); err != ERR_OK) {
            result.sys_errno = errno;
            result.merge_failed = k;
            if (const auto& failed = src.merge_images[at]; failed) {
                result.copy_folder = failed->private_image.failed_folder;
            }
            return err;
        }
        const src_merge_image& in = *src.merge_images[at];
        merged_facts& f = result.merged[at];
        f.file.type = in.type;
        f.file.compression = in.compression;
        f.odd_raw_size = in.odd_raw_size;
        f.no_directory = in.no_directory;
        if (opts.json) {
            f.file.digested = digest_file(opts.merge[k], f.file.digest, f.file.bytes);
        }
        result.merged_count = k + 1;
    }
    if (int err = src_merge_finish(src); err != ERR_OK) {
        result.sys_errno = errno;
        return err;
    }
    try {
        result.conflicts.assign(src.conflicts.begin(), src.conflicts.begin() + src.conflict_count);
    } catch (const std::bad_alloc&) {
        return DSK_ERR_NOMEM;
    }
    return ERR_OK;
}

} // namespace

void note_merge_use(const src_disc& src, convert_result& result) {
    if (result.merged_count == 0) {
        return;
    }
    const auto map = std::make_unique_for_overwrite<src_disc_map>();
    if (!map || src_map_disc(src, *map) != ERR_OK) {
        return;
    }
    for (const src_map_sector& m : map->sectors) {
        const bool used =
            m.role == src_sector_role::directory ||
            (m.role == src_sector_role::file && file_index_of(result.walk, m.owner) >= 0);
        if (used && m.from > 0) {
            ++result.merged[static_cast<std::size_t>(m.from - 1)].sectors_used;
        }
    }
}

int open_run_source(const options& opts, const char* infile, run_source& s,
                    convert_result& result) {
    int err = private_store_open(s.store);
    if (err != ERR_OK) {
        result.sys_errno = errno;
        result.copy_folder = s.store.tmp_folder;
        result.open_err = ERR_SRC_NO_COPY;
        return result.open_err;
    }
    if (s.store.folder[0] != '\0') {
        s.src.private_folder = s.store.folder.data();
    }
    s.src.read_mode = read_mode_of(opts);
    s.src.tell_weak = opts.map;
    s.src.merging = opts.merge_count > 0;
    err = src_open_disc(s.src, infile, opts.itype, opts.icomp, src_layout_of(opts.cpm));
    if (err != ERR_OK) {
        result.sys_errno = errno;
        result.copy_folder = s.src.private_image.failed_folder;
        result.open_err = err;
        return err;
    }
    if (opts.merge_count > 0) {
        if (err = open_merge_images(opts, s, result); err != ERR_OK) {
            result.open_err = err;
            dsk_close_handle(s.src.src_drv);
            errno = result.sys_errno;
            return err;
        }
    }
    note_source(s.src, opts, result);
    return result.open_err;
}

void convert(const options& opts, const char* infile, const char* outfile, const stamp_clock& clock,
             convert_result& result, const before_close_fn& before_close,
             const crash_report* crash) {
    const source_facts facts = result.source; // what the caller already knows of the file
    result = convert_result{};
    result.source = facts;
    // A damaged image can crash LibDsk while it opens it or reads it: then the run says so
    // and ends with status 1, and the output path is left as it was.
    crash_report message_only;
    if (crash == nullptr) {
        command_line cl;
        cl.opts = opts;
        cl.infile = infile;
        cl.outfile = outfile;
        cl.opts.json = false;
        prepare_crash_report(result, cl, console{}, message_only);
        crash = &message_only;
    }
    run_source source(*crash);
    src_disc& src = source.src;
    if (open_run_source(opts, infile, source, result) != ERR_OK) {
        return;
    }

    // Replacing the output would lose the source: never let that be the source or a dump.
    if (replaces_an_input(opts, infile, outfile)) {
        result.create_err = ERR_SAME_FILE;
        dsk_close_handle(src.src_drv);
        return;
    }

    // The image is built in private and put in place only when the run succeeds.
    const output_format& format = format_for_size(opts.size);
    output_target target;
    if (int err =
            output_prepare(outfile, opts.otype, opts.ocomp, *format.spec, source.store, target);
        err != ERR_OK) {
        result.create_err = err;
        result.sys_errno = errno;
        dsk_close_handle(src.src_drv);
        return;
    }

    std::unique_ptr<out_disc> disc;
    const disc_request request{.image = output_image_ops(target),
                               .path = output_write_path(target),
                               .type = opts.otype,
                               .compress = opts.ocomp,
                               .memory = output_mirror(target),
                               .spec = format.spec,
                               .stamps = format.stamps,
                               .clock = clock};
    if (int err = cpm_create_disc(&disc, request); err != ERR_OK) {
        result.create_err = err;
        result.sys_errno = errno;
        dsk_close_handle(src.src_drv);
        disc.reset();
        output_abandon(target);
        return;
    }

    dos_state dos;
    walk_sink sink = disc_sink(*disc);
    result.label_err = copy_all(src, sink, opts, result.walk);
    note_merge_use(src, result);
    // Every format that -dos can meet has a DOS shape (the options table asserts it); a format
    // without one would be refused by dos_overlay and said, never dropped in silence.
    if (result.label_err == ERR_OK && opts.dos) {
        result.overlaid = true;
        result.dos_err = dos_overlay(format, *disc, dos);
        if (result.dos_err == ERR_OK) {
            result.dos_left_off = dos.left_off;
            result.dos_nul_named = dos.nul_named;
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
        result.restore_errno = target.restore_errno;
    }
}

} // namespace quarneld
