// SPDX-License-Identifier: GPL-3.0-or-later
// Where the output image is written, so that the output path is only ever replaced by a
// finished image.
//
// An output path that does not exist yet, or that names a regular file (directly or through
// symbolic links), is written under a temporary name in the folder of the file it will
// replace, and renamed onto that file only when the run has succeeded. A run that fails, or
// that SIGINT, SIGTERM, SIGHUP or SIGPIPE ends, removes the temporary file, so the output path
// is left as it was: absent, or the old file byte for byte.
//
// Everything else is written directly, as LibDsk writes any name it is given: a device such as
// a floppy drive or /dev/full, a FIFO, a folder, a dangling symbolic link, an existing file the
// user may not write, a sticky folder's file that a rename may not replace, and any folder in
// which no temporary file can be made (missing, not writable, name too long). Those runs fail
// or succeed exactly as they would without this module.
//
// One output at a time: the signal clean-up is process-wide.
#pragma once

#include "cpmdisc/cpmdisc.h"

#include <array>
#include <climits>
#include <sys/types.h>

namespace quarneld {

struct output_target {
    const char* name = nullptr; // the output as the user gave it; every message names this
    bool temporary = false;     // the image goes to temp_path and then replaces final_path
    std::array<char, PATH_MAX> temp_path{};
    std::array<char, PATH_MAX> final_path{}; // the file replaced, symbolic links followed
    mode_t mode = 0;                         // permission bits the finished file gets
    uid_t owner = static_cast<uid_t>(-1);    // an existing file's owner and group, kept where
    gid_t group = static_cast<gid_t>(-1);    // the system allows; -1 leaves them as made
};

// The name LibDsk is to create: the temporary file, or the output path itself.
inline const char* output_write_path(const output_target& t) {
    return t.temporary ? t.temp_path.data() : t.name;
}

// Chooses between a temporary file and writing `outfile` directly. For a temporary file, makes
// it (exclusively, so no other file is ever taken over) and arms the signal clean-up. Never
// fails: where no temporary file can be made, the output is written directly.
void output_prepare(const char* outfile, output_target& t);

// After the image is closed, for the writers of LibDsk 1.5.9 that drop write errors (every
// compressed image, and Teledisk images: on a full file system they leave an empty or cut-short
// file and report success): opens the temporary image again and reads every sector of the
// disc that `spec` describes. Returns 0 when it reads back whole or needs no check,
// DSK_ERR_CORRUPT when it does not, DSK_ERR_NOMEM when no sector buffer can be had.
int output_verify(const output_target& t, const char* type, const char* compress,
                  const disc_spec& spec);

// At the end of a successful run, after the image is closed: gives the temporary file the mode
// (and, where allowed, the owner) it is to have, renames it onto the output and disarms the
// clean-up. Returns 0, or DSK_ERR_SYSERR with errno telling why the rename failed; the
// temporary file is then removed and the output left as it was. Does nothing for a direct
// write.
int output_commit(output_target& t);

// At the end of a failed run, after the image is closed (closing writes some image types out):
// removes the temporary file and disarms the clean-up. Does nothing for a direct write.
void output_abandon(output_target& t);

} // namespace quarneld
