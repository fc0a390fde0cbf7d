// SPDX-License-Identifier: GPL-3.0-or-later
// The private folder and the test whether /proc serves this process.
#include "driver/private_store.h"

#include "common/libdsk.h"
#include "driver/run_signals.h"
#include "source/source.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarneld {

namespace {

constexpr const char* default_tmp_folder = "/tmp";
constexpr const char* folder_pattern = "quarneld.XXXXXX";

// Leaves -1 behind, so a second call on the same descriptor does nothing and cannot close a number
// since reused.
void close_fd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// The last component of the private folder's path: its name in tmp_folder.
const char* folder_name(const private_store& store) {
    // With TMPDIR "/var/tmp/" the path holds "//quarneld.XXXXXX"; the last slash still gives the
    // bare name. Read it only after mkdtemp, which fills in the X's in this buffer.
    const char* slash = std::strrchr(store.folder.data(), '/');
    return slash != nullptr ? slash + 1 : store.folder.data();
}

} // namespace

bool proc_reaches(int fd) {
    char name[32];
    std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
    const int again = open(name, O_RDONLY | O_CLOEXEC);
    if (again < 0) {
        return false;
    }
    struct stat a {};
    struct stat b {};
    // A successful open alone proves nothing, since the name could lead elsewhere; equal device
    // and inode numbers show it is the same file.
    const bool same =
        fstat(fd, &a) == 0 && fstat(again, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    close(again);
    return same;
}

private_store::~private_store() {
    // Disarm before the descriptors are closed: the handler passes their numbers to unlinkat, and
    // a reused number would have it remove names in some other folder.
    for (int slot : slots) {
        signals_release_name(slot);
    }
    if (folder_fd >= 0) {
        // Results are ignored because a file may never have been made. The folder goes last, as
        // only an empty one can be removed.
        unlinkat(folder_fd, src_private_source_name, 0);
        unlinkat(folder_fd, src_private_merge_name, 0);
        unlinkat(folder_fd, private_image_name, 0);
        unlinkat(parent_fd, folder_name(*this), AT_REMOVEDIR);
    }
    close_fd(folder_fd);
    close_fd(parent_fd);
}

int private_store_open(private_store& store) {
    const char* tmp = std::getenv("TMPDIR");
    std::snprintf(store.tmp_folder.data(), store.tmp_folder.size(), "%s",
                  tmp != nullptr && *tmp != '\0' ? tmp : default_tmp_folder);
    // A failed memfd_create counts as no /proc, so the run falls back to the private folder.
    const int probe = memfd_create("quarneld-probe", MFD_CLOEXEC);
    store.proc = probe >= 0 && proc_reaches(probe);
    if (probe >= 0) {
        close(probe);
    }
    if (store.proc) {
        return DSK_ERR_OK;
    }
    const int n = std::snprintf(store.folder.data(), store.folder.size(), "%s/%s",
                                store.tmp_folder.data(), folder_pattern);
    // Also catches a TMPDIR that was cut to fit tmp_folder: 4095 bytes plus the 16 of
    // "/quarneld.XXXXXX" exceed the 4096 of PATH_MAX.
    if (n < 0 || static_cast<std::size_t>(n) >= store.folder.size()) {
        store.folder[0] = '\0';
        errno = ENAMETOOLONG;
        return DSK_ERR_SYSERR;
    }
    // On later failures this stays open for the destructor to close.
    store.parent_fd = open(store.tmp_folder.data(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (store.parent_fd < 0) {
        store.folder[0] = '\0';
        return DSK_ERR_SYSERR;
    }
    // Held from the making of the folder to the arming of its removal, so that no signal
    // leaves it behind.
    const signals_held held;
    if (mkdtemp(store.folder.data()) == nullptr) {
        const int e = errno;
        store.folder[0] = '\0';
        errno = e;
        return DSK_ERR_SYSERR;
    }
    // The owner's to enter and write whatever the umask (mkdtemp's 0700 is cut by it).
    store.folder_fd = fchmodat(store.parent_fd, folder_name(store), S_IRWXU, 0) == 0
                          ? openat(store.parent_fd, folder_name(store),
                                   O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                          : -1;
    if (store.folder_fd < 0) {
        // Saved because rmdir may overwrite the errno the caller is to see.
        const int e = errno;
        rmdir(store.folder.data());
        store.folder[0] = '\0';
        errno = e;
        return DSK_ERR_SYSERR;
    }
    // Each call holds signals itself and restores the mask it found, which here is still the full
    // hold, so nothing is delivered until all four are armed.
    store.slots[0] = signals_guard_name(store.folder_fd, src_private_source_name, false);
    store.slots[1] = signals_guard_name(store.folder_fd, src_private_merge_name, false);
    store.slots[2] = signals_guard_name(store.folder_fd, private_image_name, false);
    store.slots[3] = signals_guard_name(store.parent_fd, folder_name(store), true);
    return DSK_ERR_OK;
}

std::array<char, PATH_MAX> private_path(const private_store& store, const char* name) {
    std::array<char, PATH_MAX> path{};
    // The folder's path was made to fit with room for these short names.
    if (std::snprintf(path.data(), path.size(), "%s/%s", store.folder.data(), name) < 0) {
        path[0] = '\0';
    }
    return path;
}

} // namespace quarneld
