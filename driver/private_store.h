// SPDX-License-Identifier: GPL-3.0-or-later
// Storage that no other process can reach by name, for the files LibDsk opens by name: the
// private copy of the source and the output image while it is built.
//
// Where /proc is mounted, a file held by descriptor (a memory file, an unlinked file) is
// handed to LibDsk as /proc/self/fd/N: every open of that name reaches that very file. Where
// it is not (containers, chroots, build sandboxes), the files live in a folder that this run
// makes with mkdtemp (mode 0700) in $TMPDIR (default /tmp), under fixed names, and are
// removed with the folder when the run ends or a signal ends it.
#pragma once

#include <array>
#include <climits>

namespace quarneld {

// The name of the output image in the private folder; the source's private copies take
// theirs from source/ (src_private_source_name, src_private_merge_name).
inline constexpr const char* private_image_name = "image";

struct private_store {
    private_store() = default;
    ~private_store();
    private_store(const private_store&) = delete;
    private_store& operator=(const private_store&) = delete;

    bool proc = false;                        // /proc/self/fd/N reaches our own descriptors
    std::array<char, PATH_MAX> tmp_folder{};  // $TMPDIR, or /tmp
    std::array<char, PATH_MAX> folder{};      // the private folder; "" while none is made
    int parent_fd = -1;                       // tmp_folder, which holds it
    int folder_fd = -1;                       // the private folder
    std::array<int, 4> slots{-1, -1, -1, -1}; // the signal clean-up of the folder and its files
};

// Whether /proc/self/fd/N of the descriptor `fd` opens that very file.
bool proc_reaches(int fd);

// Finds out whether /proc serves this process and, where it does not, makes the private
// folder and arms its removal (with its three files) on every signal that ends the process.
// 0, or DSK_ERR_SYSERR with errno when no private folder can be made in `tmp_folder`.
int private_store_open(private_store& store);

// The path of `name` in the private folder (`store.folder` must be made).
std::array<char, PATH_MAX> private_path(const private_store& store, const char* name);

} // namespace quarneld
