// SPDX-License-Identifier: GPL-3.0-or-later
// Writing the output under a temporary name and replacing the output path only with a
// finished image.
#include "driver/output_target.h"

#include "common/errors.h"
#include "common/libdsk.h"
#include "common/sector_io.h"
#include "driver/run_signals.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <string_view>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarneld {

namespace {

// Output types refused before LibDsk is asked. Creating an apridisk image crashes LibDsk
// 1.5.9 (its driver writes through a null file handle); rcpmfs is LibDsk's folder of host
// files, whose driver empties and rewrites the files of the folder it is given; myz80 and
// simh have fixed geometries that do not hold the disc.
constexpr std::array<const char*, 4> uncreatable_types{"apridisk", "rcpmfs", "myz80", "simh"};

// Output types whose image is read back and compared with what was written: LibDsk's
// Teledisk writer ignores failed writes (on a full file system it leaves an empty or
// cut-short file and reports success), and nanowasp's fixed geometry holds the 180K discs but
// not the 720K one. Every compressed image is read back too: the compressor ignores failed
// writes as well. Every other type that LibDsk writes is read back whole by the test suite.
constexpr std::array<const char*, 2> read_back_types{"tele", "nanowasp"};

// What the temporary name adds to the output's name: "." before it, ".XXXXXX" after it.
constexpr std::size_t random_letters = 6;
constexpr std::size_t temp_suffix_len = 2 + random_letters;
constexpr int max_name_tries = 100;

bool listed(std::span<const char* const> names, const char* type) {
    return std::any_of(names.begin(), names.end(),
                       [type](const char* n) { return std::strcmp(n, type) == 0; });
}

bool same_inode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

class fd_closer {
  public:
    explicit fd_closer(int fd) : fd_(fd) {}
    ~fd_closer() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    fd_closer(const fd_closer&) = delete;
    fd_closer& operator=(const fd_closer&) = delete;

  private:
    int fd_;
};

// The folder part of a path, with its final '/', and the name after it.
struct split_path {
    std::string_view folder; // empty for the current folder
    std::string_view base;
};

split_path split(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return {{}, path};
    }
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

bool copy_path(std::string_view from, std::array<char, PATH_MAX>& to) {
    if (from.size() >= to.size()) {
        return false;
    }
    std::copy(from.begin(), from.end(), to.begin());
    to[from.size()] = '\0';
    return true;
}

// Whether a rename may replace `st` in a sticky folder: only its owner, the folder's owner or
// root may, while writing the file in place needs write permission only.
bool rename_allowed(const struct stat& folder, const struct stat& st) {
    const uid_t me = geteuid();
    return (folder.st_mode & S_ISVTX) == 0 || me == 0 || st.st_uid == me || folder.st_uid == me;
}

// The path of the file that `fd` was opened on, as the kernel resolved it (symbolic links
// followed as this process's own open followed them), provided it still names that file.
bool opened_path(int fd, const char* outfile, const struct stat& opened,
                 std::array<char, PATH_MAX>& out) {
    char proc[32];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(proc, out.data(), out.size() - 1);
    if (n > 0) {
        out[static_cast<std::size_t>(n)] = '\0';
    } else {
        // No /proc: the links resolved again, by name; the file must still be the one opened.
        const std::unique_ptr<char, decltype(&std::free)> real(realpath(outfile, nullptr),
                                                               &std::free);
        if (!real || !copy_path(real.get(), out)) {
            return false;
        }
    }
    struct stat st {};
    return lstat(out.data(), &st) == 0 && S_ISREG(st.st_mode) && same_inode(st, opened);
}

// Decides whether `outfile` is written under a temporary name and, if so, fills in the file
// to replace, its folder (opened; `folder_st` what fstat gave for it) and the mode and owner
// to give the new file. `followed` is what stat() gave for the output path, or null when it
// gave nothing.
bool plan_replacement(const char* outfile, const struct stat* followed, output_target& t,
                      struct stat& folder_st) {
    struct stat own {};
    struct stat opened {};
    const bool exists = lstat(outfile, &own) == 0;
    if (!exists) {
        if (errno != ENOENT || !copy_path(outfile, t.final_path)) {
            return false;
        }
        // What LibDsk's fopen would have given the new file.
        const mode_t mask = umask(0);
        umask(mask);
        t.mode = 0666 & ~mask;
    } else {
        // A dangling link, a device, a folder: written (or refused) as they are.
        if (followed == nullptr || !S_ISREG(followed->st_mode)) {
            return false;
        }
        // Opened as LibDsk's fopen would open it, less the truncation: the kernel follows a
        // link only where this process may follow it, and refuses what its protections of
        // sticky folders refuse. Where it refuses, so will LibDsk's own open.
        const int fd = open(outfile, O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0666);
        if (fd < 0) {
            return false;
        }
        const fd_closer closer(fd);
        if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || !same_inode(opened, *followed)) {
            return false; // changed meanwhile
        }
        if (S_ISLNK(own.st_mode)) {
            if (!opened_path(fd, outfile, opened, t.final_path)) {
                return false;
            }
        } else if (!copy_path(outfile, t.final_path)) {
            return false;
        }
        t.mode = opened.st_mode & 07777;
        t.owner = opened.st_uid;
        t.group = opened.st_gid;
    }
    const split_path parts = split(t.final_path.data());
    if (parts.base.empty() || parts.base.size() >= t.final_base.size()) {
        return false;
    }
    std::copy(parts.base.begin(), parts.base.end(), t.final_base.begin());
    t.final_base[parts.base.size()] = '\0';
    const std::string folder(parts.folder.empty() ? "." : parts.folder);
    t.final_folder_fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (t.final_folder_fd < 0 || fstat(t.final_folder_fd, &folder_st) != 0) {
        return false;
    }
    return !exists || rename_allowed(folder_st, opened);
}

// Whether a user other than this one (root aside) may rename what lies in `folder`, and so
// swap the temporary file's name: its owner, when that is someone else, and whoever its mode
// lets write it unless it is sticky (a sticky folder keeps others' hands off our entries).
bool others_may_rename(const struct stat& folder) {
    const uid_t me = geteuid();
    const bool owner_is_trusted = folder.st_uid == me || folder.st_uid == 0;
    const bool others_write = (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return !owner_is_trusted || (others_write && (folder.st_mode & S_ISVTX) == 0);
}

// ".NAME.XXXXXX", NAME cut short where the whole would not fit in a name, XXXXXX random.
bool random_name(const output_target& t, std::array<char, NAME_MAX + 1>& out) {
    constexpr std::string_view letters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::array<unsigned char, random_letters> random{};
    if (getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
        return false;
    }
    const std::string_view base(t.final_base.data());
    const std::size_t base_len = std::min(base.size(), std::size_t{NAME_MAX} - temp_suffix_len);
    char suffix[random_letters + 1];
    for (std::size_t i = 0; i < random_letters; ++i) {
        suffix[i] = letters[random[i] % letters.size()];
    }
    suffix[random_letters] = '\0';
    std::snprintf(out.data(), out.size(), ".%.*s.%s", static_cast<int>(base_len), base.data(),
                  suffix);
    return true;
}

// The folder that holds the temporary file: the private one, or the output's own.
int temp_folder(const output_target& t) {
    return t.private_fd >= 0 ? t.private_fd : t.final_folder_fd;
}

// Removes the private folder, empty by now, if there is one and its name still leads to it.
void remove_private_folder(const output_target& t) {
    struct stat mine {};
    struct stat named {};
    if (t.private_fd >= 0 && fstat(t.private_fd, &mine) == 0 &&
        fstatat(t.final_folder_fd, t.private_name.data(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_inode(mine, named)) {
        unlinkat(t.final_folder_fd, t.private_name.data(), AT_REMOVEDIR);
    }
}

void close_fd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// Makes a private folder under a random name in the output's folder, and checks that it is
// this process's own; false when it cannot.
bool make_private_folder(output_target& t) {
    bool made = false;
    for (int tries = 0; tries < max_name_tries && !made; ++tries) {
        if (!random_name(t, t.private_name)) {
            return false;
        }
        made = mkdirat(t.final_folder_fd, t.private_name.data(), S_IRWXU) == 0;
        if (!made && errno != EEXIST) {
            return false;
        }
    }
    if (!made) {
        return false;
    }
    t.private_fd = openat(t.final_folder_fd, t.private_name.data(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (t.private_fd < 0 || fstat(t.private_fd, &st) != 0 || st.st_uid != geteuid()) {
        close_fd(t.private_fd); // not the folder made here any more: leave it be
        t.private_name[0] = '\0';
        return false;
    }
    return true;
}

// Makes the temporary file (exclusively, so that no other file is ever taken over), in a
// private folder where others may rename what lies in the output's folder, and arms its
// clean-up; nothing when it cannot be made (a missing or unwritable folder: the output is
// then written directly).
void make_temporary(output_target& t, bool in_private_folder) {
    const signals_held held;
    // Owner only, whatever the umask: LibDsk must be able to write the file, and the
    // half-made image is the owner's alone.
    const mode_t saved_mask = umask(077);
    constexpr int flags = O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC;
    if (in_private_folder) {
        if (make_private_folder(t)) {
            t.temp_name = t.final_base;
            t.temp_fd = openat(t.private_fd, t.temp_name.data(), flags, S_IRUSR | S_IWUSR);
            if (t.temp_fd < 0) {
                remove_private_folder(t);
                close_fd(t.private_fd);
            }
        }
    } else {
        for (int tries = 0; tries < max_name_tries && random_name(t, t.temp_name); ++tries) {
            t.temp_fd = openat(t.final_folder_fd, t.temp_name.data(), flags, S_IRUSR | S_IWUSR);
            if (t.temp_fd >= 0 || errno != EEXIST) {
                break;
            }
        }
    }
    umask(saved_mask);
    if (t.temp_fd < 0) {
        t.private_name[0] = '\0';
        return;
    }
    struct stat mine {};
    struct stat via_proc {};
    std::snprintf(t.write_path.data(), t.write_path.size(), "/proc/self/fd/%d", t.temp_fd);
    if (fstat(t.temp_fd, &mine) != 0 || stat(t.write_path.data(), &via_proc) != 0 ||
        !same_inode(mine, via_proc)) {
        const split_path parts = split(t.final_path.data());
        std::snprintf(t.write_path.data(), t.write_path.size(), "%.*s%s%s%s",
                      static_cast<int>(parts.folder.size()), parts.folder.data(),
                      t.private_name.data(), t.private_fd >= 0 ? "/" : "", t.temp_name.data());
    }
    t.temporary = true;
    signals_guard_file(temp_folder(t), t.temp_name.data(), t.final_folder_fd,
                       t.private_name.data());
}

// Whether the temporary file's name still leads to the temporary file itself.
bool still_ours(const output_target& t) {
    struct stat mine {};
    struct stat named {};
    return fstat(t.temp_fd, &mine) == 0 &&
           fstatat(temp_folder(t), t.temp_name.data(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(named.st_mode) && same_inode(mine, named);
}

// Closes the temporary file and the folders and disarms the clean-up.
void finish(output_target& t) {
    close_fd(t.temp_fd);
    close_fd(t.private_fd);
    close_fd(t.final_folder_fd);
    signals_release_file();
    t.temporary = false;
}

} // namespace

output_target::~output_target() {
    output_abandon(*this);
    close_fd(final_folder_fd);
}

int output_prepare(const char* outfile, const char* type, const char* compress,
                   const disc_spec& spec, output_target& t) {
    t.name = outfile;
    if (listed(uncreatable_types, type)) {
        return ERR_UNCREATABLE;
    }
    const bool read_back = compress != nullptr || listed(read_back_types, type);
    struct stat st {};
    const bool exists = stat(outfile, &st) == 0;
    if (exists && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
        return ERR_OUT_FIFO;
    }
    if (exists && read_back && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
        return ERR_OUT_UNCHECKABLE;
    }
    if (read_back) {
        t.written_bytes = cpm_image_bytes(spec);
        t.written.reset(new (std::nothrow) uint8_t[t.written_bytes]);
        if (!t.written) {
            t.written_bytes = 0;
            return DSK_ERR_NOMEM;
        }
    }
    struct stat folder {};
    if (plan_replacement(outfile, exists ? &st : nullptr, t, folder)) {
        make_temporary(t, others_may_rename(folder));
    }
    if (!t.temporary) {
        close_fd(t.final_folder_fd);
    }
    return ERR_OK;
}

int output_verify(const output_target& t, const char* type, const char* compress,
                  const disc_spec& spec) {
    if (!t.written) {
        return ERR_OK;
    }
    const char* path = output_write_path(t);
    if (!t.temporary) {
        struct stat st {};
        if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
            return ERR_OK; // a folder or the like, which LibDsk already refused
        }
    }
    DSK_GEOMETRY geom{};
    if (dg_pcwgeom(&geom, spec.data()) != DSK_ERR_OK) {
        return DSK_ERR_CORRUPT;
    }
    const std::size_t secsize = geom.dg_secsize;
    sector_buffer buf;
    std::unique_ptr<uint8_t[]> sector(new (std::nothrow) uint8_t[secsize]);
    if (!sector || sector_buffer_alloc(buf) != DSK_ERR_OK) {
        return DSK_ERR_NOMEM;
    }
    const dsk_reports_silenced quiet; // a check, not a step of the run the console shows
    DSK_PDRIVER drv = nullptr;
    if (dsk_open(&drv, path, type, compress) != DSK_ERR_OK) {
        return DSK_ERR_CORRUPT;
    }
    const dsk_handle image(drv);
    const dsk_lsect_t sectors = geom.dg_cylinders * geom.dg_heads * geom.dg_sectors;
    for (dsk_lsect_t s = 0; s < sectors; ++s) {
        phys_sector at;
        if (dg_ls2ps(&geom, s, &at.cyl, &at.head, &at.sector) != DSK_ERR_OK ||
            sector_read(image.get(), geom, buf, {&at, 1}, {sector.get(), secsize}) != DSK_ERR_OK) {
            return DSK_ERR_CORRUPT;
        }
        const std::size_t from = std::size_t{s} * secsize;
        if (from + secsize > t.written_bytes ||
            std::memcmp(sector.get(), t.written.get() + from, secsize) != 0) {
            return ERR_NOT_HELD;
        }
    }
    return ERR_OK;
}

int output_commit(output_target& t) {
    if (!t.temporary) {
        return ERR_OK;
    }
    int result = ERR_OK;
    int rename_errno = 0;
    {
        const signals_held held;
        if (!still_ours(t)) {
            // Another file or a link under the temporary file's name (only root or this
            // user could have put it there): it is not ours, and nothing of it goes onto the
            // output path.
            result = ERR_TEMP_REPLACED;
        } else {
            // Best effort: a file system without Unix owners or modes (FAT) refuses these, and
            // the image is what matters. The owner goes first, since changing it clears
            // set-id bits.
            [[maybe_unused]] const int owner_kept = fchown(t.temp_fd, t.owner, t.group);
            fchmod(t.temp_fd, t.mode);
            if (renameat(temp_folder(t), t.temp_name.data(), t.final_folder_fd,
                         t.final_base.data()) != 0) {
                rename_errno = errno;
                result = DSK_ERR_SYSERR;
                unlinkat(temp_folder(t), t.temp_name.data(), 0);
            }
            remove_private_folder(t);
        }
        finish(t);
    }
    errno = rename_errno; // for dsk_strerror's text of DSK_ERR_SYSERR
    return result;
}

void output_abandon(output_target& t) {
    if (!t.temporary) {
        return;
    }
    const signals_held held;
    if (still_ours(t)) {
        unlinkat(temp_folder(t), t.temp_name.data(), 0);
        remove_private_folder(t);
    }
    finish(t);
}

} // namespace quarneld
