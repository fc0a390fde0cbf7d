// SPDX-License-Identifier: GPL-3.0-or-later
// Writing the output under a temporary name and replacing the output path only with a
// finished image.
#include "driver/output_target.h"

#include "common/sector_io.h"

#include "common/errors.h"
#include "common/libdsk.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace quarneld {

namespace {

// The signals that end a run early and must not leave the temporary file behind.
constexpr std::array<int, 4> cleanup_signals{SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// What the signal handler needs, prepared before it can run: the temporary file's name, and
// for each signal the disposition it had before and whether it was replaced. Written only
// while the signals are blocked.
char doomed_name[PATH_MAX];
std::array<struct sigaction, cleanup_signals.size()> previous{};
std::array<bool, cleanup_signals.size()> installed{};

// Async-signal-safe only: removes the temporary file, then ends the process the way the
// signal would have, once this handler returns and the signal is unblocked.
extern "C" void remove_temporary_and_reraise(int sig) {
    unlink(doomed_name);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
}

sigset_t cleanup_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : cleanup_signals) {
        sigaddset(&set, sig);
    }
    return set;
}

// Holds the clean-up signals back for its lifetime, so that the handler never sees a name
// half written or a file that is about to be renamed; one that arrives meanwhile is
// delivered when the hold ends.
class signals_held {
  public:
    signals_held() {
        const sigset_t set = cleanup_set();
        sigprocmask(SIG_BLOCK, &set, &saved_);
    }
    ~signals_held() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;

  private:
    sigset_t saved_{};
};

// A signal that was ignored stays ignored (nohup, a shell's trap ''): it never ends the run.
void arm(const char* temp_path) {
    std::snprintf(doomed_name, sizeof doomed_name, "%s", temp_path);
    struct sigaction handler {};
    handler.sa_handler = remove_temporary_and_reraise;
    handler.sa_mask = cleanup_set();
    for (std::size_t i = 0; i < cleanup_signals.size(); ++i) {
        installed[i] = false;
        if (sigaction(cleanup_signals[i], nullptr, &previous[i]) != 0 ||
            previous[i].sa_handler == SIG_IGN) {
            continue;
        }
        installed[i] = sigaction(cleanup_signals[i], &handler, nullptr) == 0;
    }
}

void disarm() {
    for (std::size_t i = 0; i < cleanup_signals.size(); ++i) {
        if (installed[i]) {
            sigaction(cleanup_signals[i], &previous[i], nullptr);
            installed[i] = false;
        }
    }
    doomed_name[0] = '\0';
}

// The LibDsk image type whose writer ignores failed writes; a compressed image of any type is
// written by a compressor that does the same.
constexpr const char* unchecked_writer_type = "tele";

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

// Whether a rename may replace `st` in a sticky folder: only its owner, the folder's owner or
// root may, while writing the file in place needs write permission only.
bool rename_allowed(const struct stat& folder, const struct stat& st) {
    const uid_t me = geteuid();
    return (folder.st_mode & S_ISVTX) == 0 || me == 0 || st.st_uid == me || folder.st_uid == me;
}

// Decides whether `outfile` is written under a temporary name and, if so, fills in the file
// to replace, the temporary file's name pattern and the mode and owner to give it.
bool plan_replacement(const char* outfile, output_target& t) {
    struct stat st {};
    bool exists = false;
    if (lstat(outfile, &st) == 0) {
        exists = true;
        if (S_ISLNK(st.st_mode)) {
            std::unique_ptr<char, decltype(&std::free)> real(realpath(outfile, nullptr),
                                                             &std::free);
            if (!real || stat(real.get(), &st) != 0 ||
                std::snprintf(t.final_path.data(), t.final_path.size(), "%s", real.get()) >=
                    static_cast<int>(t.final_path.size())) {
                return false; // dangling, a loop, or too long: LibDsk follows it itself
            }
        } else {
            std::snprintf(t.final_path.data(), t.final_path.size(), "%s", outfile);
        }
        // Devices, FIFOs and folders are written (or refused) as they are; a file the user
        // may not write is refused by LibDsk as before, not replaced behind its back.
        if (!S_ISREG(st.st_mode) || access(t.final_path.data(), W_OK) != 0) {
            return false;
        }
    } else if (errno == ENOENT) {
        if (std::snprintf(t.final_path.data(), t.final_path.size(), "%s", outfile) >=
            static_cast<int>(t.final_path.size())) {
            return false;
        }
    } else {
        return false;
    }

    const split_path parts = split(t.final_path.data());
    if (parts.base.empty()) {
        return false;
    }
    if (exists) {
        const std::string folder(parts.folder.empty() ? "." : parts.folder);
        struct stat fst {};
        if (stat(folder.c_str(), &fst) != 0 || !rename_allowed(fst, st)) {
            return false;
        }
        t.mode = st.st_mode & 07777;
        t.owner = st.st_uid;
        t.group = st.st_gid;
    } else {
        // What LibDsk's fopen would have given the new file.
        const mode_t mask = umask(0);
        umask(mask);
        t.mode = 0666 & ~mask;
    }
    const int n = std::snprintf(t.temp_path.data(), t.temp_path.size(), "%.*s.%.*s.XXXXXX",
                                static_cast<int>(parts.folder.size()), parts.folder.data(),
                                static_cast<int>(parts.base.size()), parts.base.data());
    return n > 0 && n < static_cast<int>(t.temp_path.size());
}

} // namespace

void output_prepare(const char* outfile, output_target& t) {
    t = output_target{};
    t.name = outfile;
    if (!plan_replacement(outfile, t)) {
        return;
    }
    signals_held held;
    const int fd = mkstemp(t.temp_path.data());
    if (fd < 0) {
        return; // missing or unwritable folder, name too long: write the output directly
    }
    close(fd);
    t.temporary = true;
    arm(t.temp_path.data());
}

int output_verify(const output_target& t, const char* type, const char* compress,
                  const disc_spec& spec) {
    if (!t.temporary || (compress == nullptr && std::strcmp(type, unchecked_writer_type) != 0)) {
        return ERR_OK;
    }
    DSK_GEOMETRY geom{};
    if (dg_pcwgeom(&geom, spec.data()) != DSK_ERR_OK) {
        return DSK_ERR_CORRUPT;
    }
    sector_buffer buf;
    std::unique_ptr<uint8_t[]> sector(new (std::nothrow) uint8_t[geom.dg_secsize]);
    if (!sector || sector_buffer_alloc(buf) != DSK_ERR_OK) {
        return DSK_ERR_NOMEM;
    }
    DSK_PDRIVER drv = nullptr;
    if (dsk_open(&drv, t.temp_path.data(), type, compress) != DSK_ERR_OK) {
        return DSK_ERR_CORRUPT;
    }
    const dsk_handle image(drv);
    const dsk_lsect_t sectors = geom.dg_cylinders * geom.dg_heads * geom.dg_sectors;
    for (dsk_lsect_t s = 0; s < sectors; ++s) {
        phys_sector at;
        if (dg_ls2ps(&geom, s, &at.cyl, &at.head, &at.sector) != DSK_ERR_OK ||
            sector_read(image.get(), geom, buf, {&at, 1}, {sector.get(), geom.dg_secsize}) !=
                DSK_ERR_OK) {
            return DSK_ERR_CORRUPT;
        }
    }
    return ERR_OK;
}

int output_commit(output_target& t) {
    if (!t.temporary) {
        return ERR_OK;
    }
    int rename_errno = 0;
    {
        signals_held held;
        // Best effort: a file system without Unix owners or modes (FAT) refuses these, and
        // the image is what matters. The owner goes first, since changing it clears set-id
        // bits.
        [[maybe_unused]] const int owner_kept = chown(t.temp_path.data(), t.owner, t.group);
        chmod(t.temp_path.data(), t.mode);
        if (std::rename(t.temp_path.data(), t.final_path.data()) != 0) {
            rename_errno = errno;
            unlink(t.temp_path.data());
        }
        disarm();
        t.temporary = false;
    }
    if (rename_errno != 0) {
        errno = rename_errno; // for dsk_strerror's text of DSK_ERR_SYSERR
        return DSK_ERR_SYSERR;
    }
    return ERR_OK;
}

void output_abandon(output_target& t) {
    if (!t.temporary) {
        return;
    }
    signals_held held;
    unlink(t.temp_path.data());
    disarm();
    t.temporary = false;
}

} // namespace quarneld
