// SPDX-License-Identifier: GPL-3.0-or-later
#include "integrity_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <pwd.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// These helpers run the converter as a child process under awkward conditions and change the
// system around it for a while. A typical path starts the program with spawn_quarneld, polls /proc
// through wait_until_writing until it holds its image open, and collects it with wait_bounded. The
// objects for a mount, a resource limit, a user and a kernel setting make their change in the
// constructor and undo it in the destructor. Several of those changes need root.
extern char** environ;

namespace integrity {

namespace fs = std::filesystem;

std::string sample_source() {
    return std::string(QUARNELD_SOURCE_DIR) + "/fixtures/sample/sample.dsk";
}

// A run that fails is recorded by EXPECT without ending the test, and the caller gets an empty
// vector. The output is removed again, so one folder can serve several calls.
std::vector<uint8_t> reference_image(const std::vector<std::string>& opts, const char* epoch,
                                     const testutil::temp_dir& dir) {
    const std::string out = dir.file(std::string("reference-") + epoch + ".dsk");
    std::string cmd =
        std::string("SOURCE_DATE_EPOCH=") + epoch + " " + testutil::quote(testutil::quarneld_bin());
    for (const std::string& o : opts) {
        cmd += " " + testutil::quote(o);
    }
    cmd += " " + testutil::quote(sample_source()) + " " + testutil::quote(out);
    const auto r = testutil::run(cmd);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<uint8_t> bytes = testutil::read_file(out);
    fs::remove(out);
    return r.status == 0 ? bytes : std::vector<uint8_t>{};
}

// Follows links. A failed stat is recorded as a test failure and returns a zeroed struct, as
// EXPECT does not stop the caller.
struct stat stat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

// lstat looks at the name itself, so a dangling link still counts, while a missing path gives
// false.
bool is_link(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::set<std::string> folder_names(const std::string& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        names.insert(e.path().filename().string());
    }
    return names;
}

pid_t spawn_quarneld(const std::vector<std::string>& args, const char* epoch,
                     const spawn_options& how) {
    // The strings own the text that argv points into, so the store must be complete before the
    // pointers are taken.
    std::vector<std::string> argv_store{testutil::quarneld_bin()};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : argv_store) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);

    std::vector<std::string> env_store{std::string("SOURCE_DATE_EPOCH=") + epoch};
    env_store.insert(env_store.end(), how.env.begin(), how.env.end());
    const auto replaced = [&env_store](const char* e) {
        for (const std::string& set : env_store) {
            const std::size_t eq = set.find('=');
            // Comparing eq + 1 characters includes the '=', so a setting of TMPDIR= replaces
            // TMPDIR=/tmp but leaves TMPDIR2=x alone. Every entry of how.env must therefore
            // contain '='.
            if (std::strncmp(e, set.c_str(), eq + 1) == 0) {
                return true;
            }
        }
        return false;
    };
    for (char** e = environ; *e != nullptr; ++e) {
        if (!replaced(*e)) {
            env_store.emplace_back(*e);
        }
    }
    std::vector<char*> envp;
    for (std::string& s : env_store) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (how.stdout_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, how.stdout_fd, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A child inherits the caller's signal mask. With an empty one, no signal sent to the program
    // stays pending because the test had it blocked.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGMASK;
    if (how.default_signals) {
        // The test process may have been started with some of them ignored (a background
        // job ignores SIGINT); the program must meet them at their default.
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int sig : ending_signals()) {
            sigaddset(&defaults, sig);
        }
        posix_spawnattr_setsigdefault(&attr, &defaults);
        flags |= POSIX_SPAWN_SETSIGDEF;
    }
    // The mask and the defaults set above take effect only through these flags.
    posix_spawnattr_setflags(&attr, flags);

    pid_t pid = -1;
    // posix_spawn does not search PATH, and it returns its error number instead of setting errno.
    // The caller owns the pid and must reap it.
    const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Returns the raw wait status, to be read with WIFEXITED and the like: an exit with code 1 comes
// back as 256. The result is -1 both when waiting fails, as for a child already reaped, and when
// the limit passes; in that case the child is killed and reaped first.
int wait_bounded(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (true) {
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) {
            return status;
        }
        if (got < 0 && errno != EINTR) {
            return -1;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

tmpfs_mount::tmpfs_mount(const std::string& at, const std::string& options) : at_(at) {
    mounted_ = mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    error_ = mounted_ ? 0 : errno;
}

tmpfs_mount::~tmpfs_mount() {
    if (mounted_ && umount(at_.c_str()) != 0) {
        // umount fails while something still uses the mount; the lazy detach takes it out of the
        // tree at once and lets the kernel finish later.
        umount2(at_.c_str(), MNT_DETACH);
    }
}

bool tmpfs_mount::remount_read_only() {
    // A remount replaces the flags, so nosuid and nodev have to be given again. It fails while a
    // file there is open for writing.
    return mounted_ && mount("tmpfs", at_.c_str(), "tmpfs",
                             MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
}

// Writes until a write fails, so the path must lie on a file system of limited size. The file
// stays behind, because it is what holds the space.
std::size_t fill_file_system(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return 0;
    }
    std::vector<char> chunk(4096, 'F');
    std::size_t total = 0;
    while (true) {
        const ssize_t n = write(fd, chunk.data(), chunk.size());
        if (n <= 0) {
            break;
        }
        total += static_cast<std::size_t>(n);
    }
    close(fd);
    return total;
}

// Signals whose default action ends a process, except SIGKILL, which cannot be caught or ignored.
std::vector<int> ending_signals() {
    std::vector<int> sigs{SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT,
                          SIGBUS,  SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGPIPE,
                          SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM,
                          SIGPROF, SIGIO,   SIGPWR,    SIGSYS};
    // SIGRTMIN is read at run time because the C library keeps the first real-time signals for
    // itself.
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
        sigs.push_back(sig);
    }
    return sigs;
}

std::vector<disposition> cleanup_dispositions() {
    std::vector<disposition> out;
    for (int sig : ending_signals()) {
        struct sigaction sa {};
        // With a null new action, sigaction only reads the calling process's current one.
        sigaction(sig, nullptr, &sa);
        out.push_back({sig, sa.sa_handler});
    }
    return out;
}

lowered_limit::lowered_limit(int which, unsigned long soft) : which_(which) {
    struct rlimit lim {};
    if (getrlimit(which, &lim) == 0) {
        saved_ = lim.rlim_cur;
        // Only the soft limit moves. The hard limit stays, so the destructor can raise the soft
        // one again without privileges.
        lim.rlim_cur = soft;
        ok_ = setrlimit(which, &lim) == 0;
    }
}

lowered_limit::~lowered_limit() {
    struct rlimit lim {};
    if (ok_ && getrlimit(which_, &lim) == 0) {
        lim.rlim_cur = saved_;
        setrlimit(which_, &lim);
    }
}

local_user::local_user(const std::string& tag)
    : name_("qrnld" + tag + std::to_string(getpid() % 100000)) {
    // The name ends in the pid modulo 100000 (1234567 gives 34567), so a user left by an earlier
    // run may have the same one and is removed first.
    testutil::run("userdel " + name_ + " 2>/dev/null");
    if (testutil::run("useradd -M -N -d /nonexistent -s /usr/sbin/nologin " + name_).status != 0) {
        return;
    }
    if (const struct passwd* pw = getpwnam(name_.c_str()); pw != nullptr) {
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
        ok_ = true;
    }
}

local_user::~local_user() {
    // userdel refuses while a process of the user's is still ending: a few tries, bounded.
    for (int tries = 0; tries < 50; ++tries) {
        // The lookup also ends the loop at once when the user was never created. Otherwise the
        // pauses add up to five seconds at most.
        if (testutil::run("userdel " + name_ + " 2>/dev/null").status == 0 ||
            getpwnam(name_.c_str()) == nullptr) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::string local_user::as() const {
    // Clearing the groups keeps the command from retaining the caller's supplementary groups. The
    // trailing space lets a command follow directly.
    return "setpriv --reuid=" + std::to_string(uid_) + " --regid=" + std::to_string(gid_) +
           " --clear-groups ";
}

sysctl_setting::sysctl_setting(const std::string& proc_path, const std::string& value)
    : path_(proc_path) {
    const std::vector<uint8_t> old = testutil::read_file(path_);
    if (old.empty()) {
        return;
    }
    saved_.assign(old.begin(), old.end());
    const int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    // Only a complete write sets ok_, and without it the destructor leaves the setting alone.
    ok_ = write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    close(fd);
}

sysctl_setting::~sysctl_setting() {
    if (!ok_) {
        return;
    }
    const int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t n = write(fd, saved_.data(), saved_.size());
        close(fd);
    }
}

bool writing_image(pid_t pid) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
        std::error_code link_ec;
        const std::string target = std::filesystem::read_symlink(e.path(), link_ec).string();
        // The kernel shows a memfd as "/memfd:NAME (deleted)", hence the comparison by prefix. A
        // descriptor closed since the listing only sets link_ec and is passed over.
        if (!link_ec && target.rfind("/memfd:quarneld-image", 0) == 0) {
            return true;
        }
    }
    return false;
}

// True means the process was seen with its image open and still has to be reaped. False with a
// wait status means it ended first and is already reaped, so its pid must not be waited for again.
// False with -1 means the limit passed, and the process is not killed here.
bool wait_until_writing(pid_t pid, std::chrono::milliseconds limit, int& status) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (writing_image(pid)) {
            return true;
        }
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return false;
        }
    }
    status = -1;
    return false;
}

} // namespace integrity
