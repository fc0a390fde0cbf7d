// SPDX-License-Identifier: GPL-3.0-or-later
// Where the output image is built and how it is put in place, so that the output path is
// only ever given a finished, checked image, and only a file this process could open there.
//
// LibDsk never opens a name that anyone else can reach: it builds the image in private
// storage (a memory file reached as /proc/self/fd/N, or the file "image" in the run's private
// folder where /proc does not serve the process). Only quarneld touches the output's folder,
// through a descriptor of it, in three ways:
//
// - Replaced by a rename (the usual case). The create step opens the existing output as the
//   kernel lets this process open it (following links), finds the folder that holds the file
//   it opened, and makes a temporary file there: unnamed (O_TMPFILE) where the file system
//   has it and /proc serves to name it at the end, else ".NAME.XXXXXX" made exclusively. At
//   the end the finished image is written into it, it gets the opened file's owner and mode,
//   and it is renamed onto the file's name only if that name still leads to the file that
//   was opened (the identity rule); a new output is linked in under its own name.
// - Written in place, where no temporary file can be made beside the output (the folder
//   cannot be written, no descriptor, inode or quota is left) or a rename may not replace the
//   file (another user's file in a sticky folder): an existing file keeps its old bytes until
//   the new image is written over it in one pass with every catchable signal held, and gets
//   them back if that write fails; a new output is made exclusively at the create step and
//   removed again on any failure.
// - A device (the output names one): the image is written to it at the end.
//
// In a sticky folder that others may write, the kernel's link rules hold whatever the
// sysctls say: a link is followed, and an existing file opened, only where its owner is this
// user or the folder's owner.
//
// Refused before LibDsk is asked: a FIFO or socket, types LibDsk cannot make an image of,
// a device for a writer whose image must be read back, and an existing output that cannot be
// opened or kept in memory as it was.
//
// One output at a time: the signal clean-up is process-wide.
#pragma once

#include "cpmdisc/cpmdisc.h"
#include "driver/private_store.h"

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <sys/stat.h>
#include <sys/types.h>

namespace quarneld {

enum class placement {
    none,         // nothing prepared (refused, or not yet)
    rename,       // a temporary file beside the output, renamed onto it
    in_place,     // the existing file written over through its descriptor
    in_place_new, // the new output made at the create step and written through its descriptor
    device,       // a device, written through its descriptor
};

struct output_target {
    output_target() = default;
    ~output_target();
    output_target(const output_target&) = delete;
    output_target& operator=(const output_target&) = delete;

    const char* name = nullptr; // the output as the user gave it; every message names this
    placement how = placement::none;
    int folder_fd = -1;                         // the folder that holds the output's file
    std::array<char, NAME_MAX + 1> base{};      // the file's name in it
    bool existed = false;                       // an existing file is replaced (else a new name)
    struct stat opened {};                      // that file, as opened and checked
    int out_fd = -1;                            // its descriptor (in place, a device)
    int temp_fd = -1;                           // the temporary file beside it (rename)
    bool temp_unnamed = false;                  // made with O_TMPFILE: it has no name until the end
    std::array<char, NAME_MAX + 1> temp_name{}; // its hidden name, when it has one
    int slot = -1;                              // the signal clean-up of a name of ours
    // The file a dangling link named, made by opening it: removed again on a failure.
    bool made_file = false;
    int made_slot = -1;
    mode_t mode = 0;                      // permission bits the finished file gets
    uid_t owner = static_cast<uid_t>(-1); // an existing file's owner and group, kept where
    gid_t group = static_cast<gid_t>(-1); // the system allows; -1 leaves them as made

    // The private image: a memory file, or "image" in the private folder.
    const private_store* store = nullptr;
    int image_fd = -1;
    bool image_named = false;                // the image is a file in the private folder
    std::array<char, PATH_MAX> image_path{}; // the name LibDsk creates and opens
    // The read-back check's mirror, for a writer that is read back (empty otherwise): every
    // sector as written, which the image read back must hold.
    std::unique_ptr<uint8_t[]> mirror;
    std::size_t mirror_bytes = 0;
    // When the old bytes of a file written in place could not be put back after a failure:
    // errno of that failure (0 when they were, or nothing was written over).
    int restore_errno = 0;
};

// The name LibDsk is to create: the private image.
inline const char* output_write_path(const output_target& t) {
    return t.image_path.data();
}

// Where the output disc's sectors go: LibDsk's image file, and for a writer that is read back
// also the read-back check's mirror (`memory`, the span output_mirror gives).
const disc_image_ops* output_image_ops(const output_target& t);
inline std::span<uint8_t> output_mirror(output_target& t) {
    return {t.mirror.get(), t.mirror_bytes};
}

// The create step, before LibDsk is asked: refuses what cannot be an output of a `type`
// image with `compress` (ERR_UNCREATABLE, ERR_OUT_FIFO, ERR_OUT_UNCHECKABLE; DSK_ERR_NOMEM
// when no copy of the image can be kept), prepares the placement (the folder opened, the
// existing output opened and checked, the temporary file or the new output made; else
// DSK_ERR_SYSERR with errno, or ERR_OUT_MOVED), and makes the private image (in `store`).
int output_prepare(const char* outfile, const char* type, const char* compress,
                   const disc_spec& spec, const private_store& store, output_target& t);

// After the image is closed, for the writers whose image is read back (those of LibDsk 1.5.9
// that drop write errors: Teledisk and every compressed image; and the types whose drivers
// may not hold the disc): opens the private image again with LibDsk's reports silenced and
// compares every sector of the disc with what was written. Returns 0 when it holds the disc
// or needs no check, DSK_ERR_CORRUPT when it cannot be read back whole, ERR_NOT_HELD when a
// sector differs, DSK_ERR_NOMEM when no buffer can be had.
int output_verify(const output_target& t, const char* type, const char* compress,
                  const disc_spec& spec);

// At the end of a successful run, after the image is closed and checked: puts the finished
// image in place. Returns 0; ERR_OUT_MOVED (nothing replaced) when the output's name no
// longer leads to the file that was opened; ERR_TEMP_REPLACED when the temporary file's name
// leads elsewhere; DSK_ERR_SYSERR with errno when a write or the rename failed. On any
// failure the output is left as it was (see restore_errno for the one exception).
int output_commit(output_target& t);

// At the end of a failed run, after the image is closed: removes the temporary file or the
// new output made in place, and disarms the clean-up. An existing output was not touched.
void output_abandon(output_target& t);

} // namespace quarneld
