// SPDX-License-Identifier: GPL-3.0-or-later
// Where the output image is written, so that the output path is only ever replaced by a
// finished image, and only where the system would let this process write it.
//
// An output path that does not exist yet, or that names a regular file this process may open
// for writing (through symbolic links only where its own open follows them), is written as a
// temporary file ".NAME.XXXXXX" in the folder of the file it will replace, and renamed onto
// that file only when the run has succeeded. Where another user may rename what lies in that
// folder (its owner is someone else, or others may write it and it is not sticky), the
// temporary file goes into a private folder ".NAME.XXXXXX" (mode 0700) made there, under the
// output's own name. Every step goes through descriptors of the file and the folders, and
// LibDsk reaches the file through /proc/self/fd, so nobody who may write the output's folder
// can swap the file for another or turn LibDsk's writes to a file of their choosing. A run
// that fails, or that a signal ends, removes the temporary file (and the private folder), so
// the output path is left as it was: absent, or the old file byte for byte.
//
// Everything else is written directly, as LibDsk writes any name it is given, so that the
// kernel refuses or allows it exactly as it would for any other program: a device, a
// folder, a dangling symbolic link, a file the user may not write or that the kernel's
// protections of sticky folders forbid (fs.protected_symlinks, fs.protected_regular), another
// user's file in a sticky folder that a rename may not replace, and any folder in which no
// temporary file can be made (missing, not writable).
//
// Refused before LibDsk is asked: a FIFO or socket (LibDsk seeks in its image and opens it
// twice), types LibDsk cannot make an image of, and a device for a writer whose image must be
// read back.
//
// One output at a time: the signal clean-up is process-wide.
#pragma once

#include "cpmdisc/cpmdisc.h"

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <sys/types.h>

namespace quarneld {

struct output_target {
    output_target() = default;
    ~output_target();
    output_target(const output_target&) = delete;
    output_target& operator=(const output_target&) = delete;

    const char* name = nullptr; // the output as the user gave it; every message names this
    bool temporary = false;     // the image goes to the temporary file and then replaces the file
    std::array<char, PATH_MAX> final_path{};     // the file replaced, as the kernel opened it
    std::array<char, NAME_MAX + 1> final_base{}; // its name in its folder
    int final_folder_fd = -1;                    // that folder
    // The private folder (".NAME.XXXXXX" beside the file; "" and -1 when the temporary file
    // lies in the output's folder itself), and the temporary file: ".NAME.XXXXXX" in the
    // output's folder, or the output's own name in the private one. Both stay open from their
    // making to the rename.
    std::array<char, NAME_MAX + 1> private_name{};
    int private_fd = -1;
    std::array<char, NAME_MAX + 1> temp_name{};
    int temp_fd = -1;
    // The name LibDsk is given for the temporary file: /proc/self/fd/N of temp_fd where the
    // system has /proc, so that LibDsk's every open of it (it opens its image again to write
    // it out) reaches that very file whatever happens to names meanwhile; else its path.
    std::array<char, PATH_MAX> write_path{};
    mode_t mode = 0;                      // permission bits the finished file gets
    uid_t owner = static_cast<uid_t>(-1); // an existing file's owner and group, kept where
    gid_t group = static_cast<gid_t>(-1); // the system allows; -1 leaves them as made
    // For a writer that is read back: a copy of every sector as written (empty otherwise).
    std::unique_ptr<uint8_t[]> written;
    std::size_t written_bytes = 0;
};

// The name LibDsk is to create: the temporary file, or the output path itself.
inline const char* output_write_path(const output_target& t) {
    return t.temporary ? t.write_path.data() : t.name;
}

// The copy of the image that the writes keep, for cpm_create_disc (empty when the output
// type is not read back).
inline std::span<uint8_t> output_written(output_target& t) {
    return {t.written.get(), t.written_bytes};
}

// Refuses what LibDsk must not be given as the output of a `type` image with `compress`
// (ERR_UNCREATABLE, ERR_OUT_FIFO, ERR_OUT_UNCHECKABLE; DSK_ERR_NOMEM when no copy of the
// image can be kept), and otherwise chooses between a temporary file and writing `outfile`
// directly. For a temporary file, makes it (exclusively, so no other file is ever taken over)
// and arms the signal clean-up.
int output_prepare(const char* outfile, const char* type, const char* compress,
                   const disc_spec& spec, output_target& t);

// After the image is closed, for the writers whose image is read back (those of LibDsk 1.5.9
// that drop write errors: Teledisk and every compressed image; and the types whose drivers
// may not hold the disc): when the image is a regular file, opens it again with LibDsk's
// reports silenced and compares every sector of the disc with what was written. Returns 0
// when it holds the disc or needs no check, DSK_ERR_CORRUPT when it cannot be read back
// whole, ERR_NOT_HELD when a sector differs, DSK_ERR_NOMEM when no buffer can be had.
int output_verify(const output_target& t, const char* type, const char* compress,
                  const disc_spec& spec);

// At the end of a successful run, after the image is closed: checks that the temporary file's
// name still leads to that file (else ERR_TEMP_REPLACED, and nothing is renamed), gives
// the file the mode (and, where allowed, the owner) it is to have, renames it onto the output
// and disarms the clean-up. Returns 0, or DSK_ERR_SYSERR with errno telling why the rename
// failed; the temporary file is then removed and the output left as it was. Does nothing for
// a direct write.
int output_commit(output_target& t);

// At the end of a failed run, after the image is closed (closing writes some image types out):
// removes the temporary file and its folder and disarms the clean-up. Does nothing for a direct
// write.
void output_abandon(output_target& t);

} // namespace quarneld
