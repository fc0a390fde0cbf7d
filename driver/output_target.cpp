// SPDX-License-Identifier: GPL-3.0-or-later
// Building the output image in private and putting it in place through the output's folder.
#include "driver/output_target.h"

#include "common/errors.h"
#include "common/file_bytes.h"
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
#include <sys/mman.h>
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

// The most an existing output written in place may hold: its old bytes are kept in memory
// to be put back. No disc image this program writes comes near it.
constexpr off_t max_kept_bytes = 16 * 1024 * 1024;

// The image of a writer that is read back: LibDsk's image file, and each sector that LibDsk
// took also in the check's mirror, one sector at a time, so that the mirror holds exactly the
// sectors the image should.
constexpr disc_image_ops mirrored_image_ops{
    .create =
        [](disc_image& image, const disc_request& request, const DSK_GEOMETRY& geom) {
            const int err = libdsk_image_create(image, request, geom);
            return err != DSK_ERR_OK ? err : memory_image_create(image, request, geom);
        },
    .format_track =
        [](disc_image& image, DSK_GEOMETRY& geom, int track, uint8_t filler) {
            const int err = libdsk_image_format(image, geom, track, filler);
            return err != DSK_ERR_OK ? err : memory_image_format(image, geom, track, filler);
        },
    .write =
        [](disc_image& image, const DSK_GEOMETRY& geom, uint32_t first,
           std::span<const uint8_t> data) {
            const std::size_t secsize = geom.dg_secsize;
            if (secsize == 0 || data.size() % secsize != 0) {
                return int{DSK_ERR_BADPTR};
            }
            for (std::size_t at = 0; at < data.size(); at += secsize, ++first) {
                const std::span<const uint8_t> one = data.subspan(at, secsize);
                int err = libdsk_image_write(image, geom, first, one);
                if (err == DSK_ERR_OK) {
                    err = memory_image_write(image, geom, first, one);
                }
                if (err != DSK_ERR_OK) {
                    return err;
                }
            }
            return int{DSK_ERR_OK};
        },
    .close = [](disc_image& image) { return libdsk_image_close(image); },
};

bool listed(std::span<const char* const> names, const char* type) {
    return std::any_of(names.begin(), names.end(),
                       [type](const char* n) { return std::strcmp(n, type) == 0; });
}

bool same_inode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void close_fd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// DSK_ERR_SYSERR, with errno as the failing call left it (LibDsk's text for the code is
// that of errno).
int system_error(int saved_errno) {
    errno = saved_errno;
    return DSK_ERR_SYSERR;
}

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

// Opens the folder part of `path` (for walking, not reading) and copies the name after it.
int open_folder_of(std::string_view path, std::array<char, NAME_MAX + 1>& base) {
    const split_path parts = split(path);
    if (parts.base.empty() || parts.base.size() >= base.size()) {
        errno = parts.base.empty() ? EISDIR : ENAMETOOLONG;
        return -1;
    }
    std::copy(parts.base.begin(), parts.base.end(), base.begin());
    base[parts.base.size()] = '\0';
    const std::string folder(parts.folder.empty() ? "." : parts.folder);
    return open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// A sticky folder that users other than its owner may write (/tmp and the like): there the
// kernel's link protections follow a link, or open an existing file, only when its owner is
// the caller or the folder's owner. They are applied here whatever fs.protected_symlinks
// and fs.protected_regular say.
bool protected_against(const struct stat& folder, const struct stat& entry) {
    const bool shared_sticky =
        (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return shared_sticky && entry.st_uid != geteuid() && entry.st_uid != folder.st_uid;
}

// Whether a rename may replace `st` in `folder`: in a sticky folder only its owner, the
// folder's owner or root may, while writing the file in place needs write permission only.
bool rename_allowed(const struct stat& folder, const struct stat& st) {
    const uid_t me = geteuid();
    return (folder.st_mode & S_ISVTX) == 0 || me == 0 || st.st_uid == me || folder.st_uid == me;
}

// ".NAME.XXXXXX", NAME cut short where the whole would not fit in a name, XXXXXX random.
bool random_name(const output_target& t, std::array<char, NAME_MAX + 1>& out) {
    constexpr std::string_view letters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::array<unsigned char, random_letters> random{};
    if (getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
        return false;
    }
    const std::string_view base(t.base.data());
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

// Whether `name` in `folder` is, right now, the file `st` (not a link to it, nor another).
bool name_leads_to(int folder, const char* name, const struct stat& st) {
    struct stat named {};
    return fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(named.st_mode) &&
           same_inode(named, st);
}

bool fd_named(int folder, const char* name, int fd) {
    struct stat mine {};
    return fstat(fd, &mine) == 0 && name_leads_to(folder, name, mine);
}

// The private image, opened for reading: the memory file itself, or the file in the
// private folder.
int open_image(const output_target& t) {
    if (!t.image_named) {
        return dup(t.image_fd);
    }
    return openat(t.store->folder_fd, private_image_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

// Copies the finished private image into `to` from its start, then cuts `to` to its length
// where `to` is a regular file. False with errno on failure.
bool copy_image(const output_target& t, int to) {
    const int from = open_image(t);
    if (from < 0) {
        return false;
    }
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[file_copy_chunk]);
    struct stat image {};
    struct stat st {};
    bool ok = buf != nullptr;
    if (!ok) {
        errno = ENOMEM;
    }
    ok = ok && fstat(from, &image) == 0 &&
         copy_file_bytes(from, to, 0, image.st_size, {buf.get(), file_copy_chunk});
    if (ok && fstat(to, &st) == 0 && S_ISREG(st.st_mode) && st.st_size != image.st_size) {
        ok = ftruncate(to, image.st_size) == 0;
    }
    const int e = errno;
    close(from);
    errno = e;
    return ok;
}

// Makes the private image LibDsk creates: a memory file named by /proc, or "image" in the
// private folder.
int make_private_image(output_target& t) {
    const private_store& store = *t.store;
    if (store.proc) {
        t.image_fd = memfd_create("quarneld-image", MFD_CLOEXEC);
        if (t.image_fd < 0) {
            return system_error(errno);
        }
        std::snprintf(t.image_path.data(), t.image_path.size(), "/proc/self/fd/%d", t.image_fd);
        return ERR_OK;
    }
    t.image_path = private_path(store, private_image_name);
    // Made here, the owner's to read and write whatever the umask: LibDsk opens its image
    // again for writing when it closes it.
    const int made =
        openat(store.folder_fd, private_image_name,
               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (made < 0 || fchmod(made, S_IRUSR | S_IWUSR) != 0) {
        const int e = errno;
        if (made >= 0) {
            close(made);
        }
        return system_error(e);
    }
    close(made);
    t.image_named = true;
    return ERR_OK;
}

// Makes the temporary file beside the output: unnamed where the file system can, else under
// a hidden random name made exclusively, its removal armed. False with errno when none can
// be made.
bool make_temporary(output_target& t) {
    // An unnamed file gets its name at the end through /proc (by descriptor alone, only a
    // process with CAP_DAC_READ_SEARCH could link it).
    if (t.store->proc) {
        t.temp_fd = openat(t.folder_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (t.temp_fd >= 0) {
            t.temp_unnamed = true;
            fchmod(t.temp_fd, S_IRUSR | S_IWUSR); // the owner's alone, whatever the umask
            return true;
        }
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            return false; // the folder cannot take a new file at all
        }
    }
    const signals_held held; // from the making of the name to the arming of its removal
    for (int tries = 0; tries < max_name_tries; ++tries) {
        if (!random_name(t, t.temp_name)) {
            return false;
        }
        t.temp_fd = openat(t.folder_fd, t.temp_name.data(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (t.temp_fd >= 0) {
            t.slot = signals_guard_name(t.folder_fd, t.temp_name.data(), false);
            fchmod(t.temp_fd, S_IRUSR | S_IWUSR);
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

// A new output where no temporary file can be made beside it: made now, exclusively, and
// removed again on any failure.
int make_new_in_place(output_target& t) {
    const signals_held held;
    t.out_fd = openat(t.folder_fd, t.base.data(),
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    if (t.out_fd < 0) {
        return system_error(errno);
    }
    if (fstat(t.out_fd, &t.opened) != 0) {
        return system_error(errno);
    }
    t.slot = signals_guard_name(t.folder_fd, t.base.data(), false);
    t.how = placement::in_place_new;
    return ERR_OK;
}

// The output does not exist: a new file in the folder the path names.
int plan_new(const char* outfile, output_target& t) {
    t.folder_fd = open_folder_of(outfile, t.base);
    if (t.folder_fd < 0) {
        return system_error(errno);
    }
    // What LibDsk's fopen would have given the new file.
    const mode_t mask = umask(0);
    umask(mask);
    t.mode = 0666 & ~mask;
    if (make_temporary(t)) {
        t.how = placement::rename;
        return ERR_OK;
    }
    return make_new_in_place(t);
}

// The folder that holds the file open as `fd`, and its name there, found from the path the
// kernel resolved (through /proc, else the links resolved again); ERR_OUT_MOVED unless that
// name leads to the very file.
int find_holding_folder(const char* outfile, bool is_link, output_target& t) {
    std::array<char, PATH_MAX> path{};
    if (!is_link) {
        std::snprintf(path.data(), path.size(), "%s", outfile);
    } else if (t.store->proc) {
        char proc[32];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", t.out_fd);
        const ssize_t n = readlink(proc, path.data(), path.size() - 1);
        if (n <= 0) {
            return system_error(errno);
        }
        path[static_cast<std::size_t>(n)] = '\0';
    } else {
        const std::unique_ptr<char, decltype(&std::free)> real(realpath(outfile, nullptr),
                                                               &std::free);
        if (!real) {
            return system_error(errno);
        }
        std::snprintf(path.data(), path.size(), "%s", real.get());
    }
    t.folder_fd = open_folder_of(path.data(), t.base);
    if (t.folder_fd < 0) {
        return system_error(errno);
    }
    return name_leads_to(t.folder_fd, t.base.data(), t.opened) ? ERR_OK : ERR_OUT_MOVED;
}

// The output exists (`own` is what lstat gave for the path itself): opened as the kernel
// lets this process open it, checked, and its placement chosen.
int plan_existing(const char* outfile, const struct stat& own, bool dangling, output_target& t) {
    if (S_ISLNK(own.st_mode)) {
        // The link is followed only as the kernel's protection of sticky folders would.
        std::array<char, NAME_MAX + 1> link_name{};
        const int link_folder = open_folder_of(outfile, link_name);
        struct stat folder {};
        const bool refused =
            link_folder >= 0 && fstat(link_folder, &folder) == 0 && protected_against(folder, own);
        if (link_folder >= 0) {
            close(link_folder);
        }
        if (refused) {
            return system_error(EACCES);
        }
    }
    // Read and write, to keep the old bytes where it must be written in place; write only
    // where the file may not be read (then it can only be replaced). A dangling link gets
    // its file made, as any program writing through it would make it.
    constexpr int how = O_NOCTTY | O_NONBLOCK | O_CLOEXEC | O_CREAT;
    t.out_fd = open(outfile, O_RDWR | how, 0666);
    bool readable = t.out_fd >= 0;
    if (!readable && errno == EACCES) {
        t.out_fd = open(outfile, O_WRONLY | how, 0666);
    }
    if (t.out_fd < 0) {
        return system_error(errno);
    }
    if (fstat(t.out_fd, &t.opened) != 0) {
        return system_error(errno);
    }
    t.made_file = dangling && S_ISREG(t.opened.st_mode) && t.opened.st_size == 0;
    if (S_ISCHR(t.opened.st_mode) || S_ISBLK(t.opened.st_mode)) {
        t.how = placement::device;
        return ERR_OK;
    }
    if (!S_ISREG(t.opened.st_mode)) {
        return ERR_OUT_FIFO; // changed into one since it was looked at
    }
    if (int err = find_holding_folder(outfile, S_ISLNK(own.st_mode), t); err != ERR_OK) {
        return err;
    }
    struct stat folder {};
    if (fstat(t.folder_fd, &folder) != 0) {
        return system_error(errno);
    }
    if (protected_against(folder, t.opened)) {
        return system_error(EACCES);
    }
    if (t.made_file) {
        t.made_slot = signals_guard_name(t.folder_fd, t.base.data(), false);
    }
    t.existed = true;
    t.mode = t.opened.st_mode & 07777;
    t.owner = t.opened.st_uid;
    t.group = t.opened.st_gid;
    if (rename_allowed(folder, t.opened) && make_temporary(t)) {
        close_fd(t.out_fd); // replaced, not written
        t.how = placement::rename;
        return ERR_OK;
    }
    // In place: the old bytes are read back into memory first, so they must be readable
    // and small enough.
    if (!readable) {
        return system_error(EACCES);
    }
    if (t.opened.st_size > max_kept_bytes) {
        return system_error(EFBIG);
    }
    t.how = placement::in_place;
    return ERR_OK;
}

// Puts the image in place through a temporary file: written, given its owner and mode,
// named (an unnamed one), and renamed onto the output if the output is still the file that
// was opened.
int commit_rename(output_target& t) {
    if (!copy_image(t, t.temp_fd)) {
        return system_error(errno);
    }
    // Best effort: a file system without Unix owners or modes (FAT) refuses these, and the
    // image is what matters. The owner goes first, since changing it clears set-id bits.
    if (t.existed) {
        [[maybe_unused]] const int owner_kept = fchown(t.temp_fd, t.owner, t.group);
    }
    fchmod(t.temp_fd, t.mode);
    char proc[32];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", t.temp_fd);
    const auto link_as = [&](const char* name) {
        return linkat(AT_FDCWD, proc, t.folder_fd, name, AT_SYMLINK_FOLLOW) == 0;
    };
    // A new output is linked in under its own name at once, so that it never has another
    // (unless a file of that name appeared meanwhile: then it is replaced as below).
    if (t.temp_unnamed && !t.existed) {
        if (link_as(t.base.data())) {
            t.made_file = false;
            return ERR_OK;
        }
        if (errno != EEXIST) {
            return system_error(errno);
        }
    }
    if (t.temp_unnamed) {
        bool linked = false;
        for (int tries = 0; tries < max_name_tries && !linked; ++tries) {
            if (!random_name(t, t.temp_name)) {
                return system_error(errno);
            }
            linked = link_as(t.temp_name.data());
            if (!linked && errno != EEXIST) {
                return system_error(errno);
            }
        }
        if (!linked) {
            return system_error(EEXIST);
        }
        // Every signal is held from here to the rename (or the removal of the name): no
        // clean-up to arm.
        t.temp_unnamed = false;
    } else if (!fd_named(t.folder_fd, t.temp_name.data(), t.temp_fd)) {
        // Another file or a link under the temporary file's name (only root or this user
        // could have put it there): it is not ours, and nothing of it goes onto the output.
        t.temp_name[0] = '\0';
        return ERR_TEMP_REPLACED;
    }
    if (t.existed && !name_leads_to(t.folder_fd, t.base.data(), t.opened)) {
        return ERR_OUT_MOVED;
    }
    if (renameat(t.folder_fd, t.temp_name.data(), t.folder_fd, t.base.data()) != 0) {
        return system_error(errno);
    }
    t.temp_name[0] = '\0'; // it is the output now
    t.made_file = false;
    return ERR_OK;
}

// Writes the image over the existing file; on failure its old bytes go back.
int commit_in_place(output_target& t) {
    struct stat now {};
    if (fstat(t.out_fd, &now) != 0) {
        return system_error(errno);
    }
    if (now.st_size > max_kept_bytes) {
        return system_error(EFBIG);
    }
    const std::size_t old_len = static_cast<std::size_t>(now.st_size);
    std::unique_ptr<uint8_t[]> old(new (std::nothrow) uint8_t[std::max<std::size_t>(old_len, 1)]);
    if (!old) {
        return DSK_ERR_NOMEM;
    }
    if (read_all_at(t.out_fd, {old.get(), old_len}, 0) != static_cast<ssize_t>(old_len)) {
        return system_error(errno == 0 ? EIO : errno);
    }
    if (copy_image(t, t.out_fd)) {
        t.made_file = false;
        return ERR_OK;
    }
    const int failure = errno;
    if (!write_all_at(t.out_fd, {old.get(), old_len}, 0) ||
        ftruncate(t.out_fd, static_cast<off_t>(old_len)) != 0) {
        t.restore_errno = errno;
    }
    return system_error(failure);
}

// Removes what this run made beside the output, if its name still leads to it.
void remove_made(output_target& t) {
    if (t.made_file && name_leads_to(t.folder_fd, t.base.data(), t.opened)) {
        unlinkat(t.folder_fd, t.base.data(), 0);
    }
    if (t.how == placement::rename && t.temp_name[0] != '\0' && t.temp_fd >= 0 &&
        fd_named(t.folder_fd, t.temp_name.data(), t.temp_fd)) {
        unlinkat(t.folder_fd, t.temp_name.data(), 0);
    }
    if (t.how == placement::in_place_new && t.out_fd >= 0 &&
        fd_named(t.folder_fd, t.base.data(), t.out_fd)) {
        unlinkat(t.folder_fd, t.base.data(), 0);
    }
}

// Closes every descriptor of the output's side and disarms the clean-up.
void finish(output_target& t) {
    close_fd(t.temp_fd);
    close_fd(t.out_fd);
    close_fd(t.folder_fd);
    signals_release_name(t.slot);
    signals_release_name(t.made_slot);
    t.slot = -1;
    t.made_slot = -1;
    t.made_file = false;
    t.how = placement::none;
}

} // namespace

output_target::~output_target() {
    output_abandon(*this);
    close_fd(image_fd);
    if (image_named && store != nullptr && store->folder_fd >= 0) {
        unlinkat(store->folder_fd, private_image_name, 0);
    }
}

int output_prepare(const char* outfile, const char* type, const char* compress,
                   const disc_spec& spec, const private_store& store, output_target& t) {
    t.name = outfile;
    t.store = &store;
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
        t.mirror_bytes = cpm_image_bytes(spec);
        t.mirror.reset(new (std::nothrow) uint8_t[t.mirror_bytes]);
        if (!t.mirror) {
            t.mirror_bytes = 0;
            return DSK_ERR_NOMEM;
        }
    }
    if (int err = make_private_image(t); err != ERR_OK) {
        return err;
    }
    struct stat own {};
    if (lstat(outfile, &own) != 0) {
        return errno == ENOENT ? plan_new(outfile, t) : system_error(errno);
    }
    return plan_existing(outfile, own, !exists, t);
}

const disc_image_ops* output_image_ops(const output_target& t) {
    return t.mirror ? &mirrored_image_ops : &libdsk_image_ops;
}

int output_verify(const output_target& t, const char* type, const char* compress,
                  const disc_spec& spec) {
    if (!t.mirror) {
        return ERR_OK;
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
    if (dsk_open(&drv, output_write_path(t), type, compress) != DSK_ERR_OK) {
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
        if (from + secsize > t.mirror_bytes ||
            std::memcmp(sector.get(), t.mirror.get() + from, secsize) != 0) {
            return ERR_NOT_HELD;
        }
    }
    return ERR_OK;
}

int output_commit(output_target& t) {
    int result = ERR_OK;
    int saved_errno = 0;
    {
        // One pass: no signal lands between the image half written and the clean-up.
        const signals_held held;
        switch (t.how) {
        case placement::rename:
            result = commit_rename(t);
            break;
        case placement::in_place:
            result = commit_in_place(t);
            break;
        case placement::in_place_new:
        case placement::device:
            result = copy_image(t, t.out_fd) ? ERR_OK : system_error(errno);
            break;
        case placement::none:
            break;
        }
        saved_errno = errno;
        if (result == ERR_OK && t.how == placement::in_place_new) {
            close_fd(t.out_fd); // it is the output now: nothing to remove
        }
        if (result != ERR_OK) {
            remove_made(t);
        }
        finish(t);
    }
    errno = saved_errno; // for dsk_strerror's text of DSK_ERR_SYSERR
    return result;
}

void output_abandon(output_target& t) {
    const signals_held held;
    remove_made(t); // also the file a dangling link named, made before a refusal
    finish(t);
}

} // namespace quarneld
