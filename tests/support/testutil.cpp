// SPDX-License-Identifier: GPL-3.0-or-later
#include "testutil.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Gives tests their temporary folders, environment changes and child processes. Commands go
// through run, which starts a shell in its own process group, sends its output to scratch files
// and waits under a time limit; run_quarneld, to_raw and fsck_fat build their command lines on top
// of it. Text that must reach the shell unchanged passes through quote first. The folder and
// environment classes undo their work in their destructors, so their effects last as long as the
// object.
extern char** environ;

namespace testutil {

temp_dir::temp_dir() {
    std::string tmpl = (fs::temp_directory_path() / "quarneld-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer.
    char* made = mkdtemp(tmpl.data());
    path_ = made != nullptr ? fs::path(made) : fs::path();
}

temp_dir::~temp_dir() {
    // With an error code remove_all reports failures there instead of throwing, which would end
    // the program from a destructor.
    std::error_code ec;
    if (!path_.empty()) {
        fs::remove_all(path_, ec);
    }
}

std::vector<uint8_t> read_file(const std::string& path) {
    // A file that cannot be opened gives an empty vector, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

env_override::env_override(const char* name) : name_(name) {
    if (const char* old = std::getenv(name); old != nullptr) {
        // The value is copied because a later setenv may invalidate the pointer that getenv
        // returned.
        saved_ = old;
        had_ = true;
    }
}

env_override::~env_override() {
    if (had_) {
        setenv(name_, saved_.c_str(), 1);
    } else {
        // A variable that did not exist before is removed again, since one set to an empty value
        // is not the same as an unset one.
        unsetenv(name_);
    }
}

void env_override::set(const std::string& value) {
    setenv(name_, value.c_str(), 1);
}

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped
            // quote added and the quoting reopened: it's becomes 'it'\''s'.
            q += "'\\''";
        } else {
            q += c;
        }
    }
    return q + "'";
}

namespace {

// Waits for the child until `deadline`; then kills its whole process group and reaps it.
// The wait status, or -1 when waitpid fails.
int wait_until(pid_t pid, std::chrono::steady_clock::time_point deadline, bool& timed_out) {
    int raw = 0;
    for (;;) {
        // WNOHANG returns 0 while the child is still running, which leads on to the deadline check
        // and a short sleep. Polling comes before the clock is read, so a child that has already
        // finished is not counted as late.
        const pid_t got = waitpid(pid, &raw, WNOHANG);
        if (got == pid) {
            return raw;
        }
        if (got < 0 && errno != EINTR) {
            return -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            timed_out = true;
            // The negative number addresses the process group, so programs started by the shell
            // die with it. This relies on run making the child the leader of a group of its own.
            kill(-pid, SIGKILL);
            // The killed child must still be waited for, or it would stay behind as a zombie; a
            // wait interrupted by a signal is tried again.
            while (waitpid(pid, &raw, 0) < 0) {
                if (errno != EINTR) {
                    return -1;
                }
            }
            return raw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace

run_result run(const std::string& command, const std::string& cwd, std::chrono::seconds limit) {
    temp_dir scratch;
    const std::string out = scratch.file("out");
    const std::string err = scratch.file("err");
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Output goes to files instead of pipes, so a child that prints a lot cannot block on a full
    // pipe while the parent only waits.
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!cwd.empty()) {
        // File actions run in the order they were added, so the output files are opened before the
        // working directory changes.
        posix_spawn_file_actions_addchdir_np(&files, cwd.c_str());
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose number is the child's own pid, the one wait_until later
    // kills.
    posix_spawnattr_setpgroup(&attr, 0);
    std::string shell_command = command;
    char sh[] = "/bin/sh";
    char dash_c[] = "-c";
    char* argv[] = {sh, dash_c, shell_command.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, sh, &files, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);

    run_result r;
    if (spawned != 0) {
        r.err = "cannot start /bin/sh" + (cwd.empty() ? std::string() : " in " + cwd) + ": " +
                std::strerror(spawned) + "\n";
        return r;
    }
    const int raw = wait_until(pid, std::chrono::steady_clock::now() + limit, r.timed_out);
    // Only a normal exit has an exit code; a shell ended by a signal, or a failed wait, gives -1.
    r.status = (raw != -1 && WIFEXITED(raw)) ? WEXITSTATUS(raw) : -1;
    const auto o = read_file(out);
    const auto e = read_file(err);
    r.out.assign(o.begin(), o.end());
    r.err.assign(e.begin(), e.end());
    if (r.timed_out) {
        r.err += "(killed: still running after " + std::to_string(limit.count()) + " s)\n";
    }
    return r;
}

std::string quarneld_bin() {
    return QUARNELD_BIN;
}
std::string mksrcdisc_bin() {
    return MKSRCDISC_BIN;
}
std::string diskdefs_path() {
    return QUARNELD_DISKDEFS;
}
std::string source_diskdefs_path() {
    return std::string(QUARNELD_SOURCE_DIR) + "/fixtures/source-diskdefs";
}
std::string source_libdskrc_path() {
    return std::string(QUARNELD_SOURCE_DIR) + "/fixtures/source-libdskrc";
}

std::string libdsk_leaks_env(const std::string& suppressions) {
    // The closing space lets the caller put this text directly before a command.
    return "LSAN_OPTIONS=fast_unwind_on_malloc=0:print_suppressions=0:suppressions=" +
           quote(suppressions) + " ";
}

run_result run_quarneld(const std::string& args, const std::string& env, const std::string& cwd,
                        epoch when) {
    // The fixed time comes first, so a SOURCE_DATE_EPOCH in env overrides it: the shell applies
    // assignments from left to right.
    const std::string fixed =
        when == epoch::fixed ? std::string("SOURCE_DATE_EPOCH=") + fixed_epoch_text + " " : "";
    // A missing space is added so that the last setting does not run into the quoted program path.
    const std::string settings = env.empty() || env.back() == ' ' ? env : env + " ";
    return run(fixed + settings + quote(quarneld_bin()) + " " + args, cwd, program_limit);
}

std::string to_raw(const std::string& image, const temp_dir& dir) {
    const std::string raw = dir.file(fs::path(image).filename().string() + ".raw");
    run("dsktrans -otype raw " + quote(image) + " " + quote(raw));
    return raw;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// Debian's fsck.fat 4.2 reads a volume label from bytes 43-53 of every FAT12 boot record,
// although a DOS 3.3 record like ours has no such field (that needs the extended signature
// 0x29 at byte 38). So it always complains about the empty "label" of the record: as not
// valid when the root holds no volume label, as different from the root's one when it does,
// each followed by what it would do about it, and exits 1. That one pair of lines is expected;
// any other line is a finding.
fat_check fsck_fat(const std::string& raw, const std::string& root_label) {
    const testutil::run_result r = testutil::run("timeout 60 fsck.fat -n " + quote(raw));
    fat_check check;
    const std::regex banner(R"(fsck\.fat \d+\.\d+ \(.*\))");
    // The path is matched literally, so its regex characters are escaped first: disc.raw becomes
    // disc\.raw. A line "disc.raw: 3 files, 12/351 clusters" then gives files 3, clusters_used 12
    // and clusters 351.
    const std::regex summary(
        std::regex_replace(raw, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
        R"(: (\d+) files, (\d+)/(\d+) clusters)");
    std::string label_line = "Label '' stored in boot sector is not valid.";
    std::string follow_up = "  Auto-removing label from boot sector.";
    if (!root_label.empty()) {
        label_line = "Volume label '" + root_label +
                     "' stored in root directory and label '' stored in boot sector and "
                     "different.";
        follow_up = "  Auto-copying volume label from root directory to boot sector.";
    }
    bool label_seen = false;
    const auto lines = lines_of(r.out + r.err);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        std::smatch m;
        if (l.empty() || l == "Leaving filesystem unchanged." || std::regex_match(l, banner)) {
            continue;
        }
        if (std::regex_match(l, m, summary)) {
            check.files = std::stoi(m[1]);
            check.clusters_used = std::stoi(m[2]);
            check.clusters = std::stoi(m[3]);
            continue;
        }
        // The pair must be adjacent, and the extra step of i skips its second line. A repeated
        // pair, or a label line without its follow-up, falls through to the findings.
        if (l == label_line && !label_seen && i + 1 < lines.size() && lines[i + 1] == follow_up) {
            label_seen = true;
            ++i;
            continue;
        }
        check.findings.push_back(l);
    }
    // Exit status 1 means "something found", which may be the label pair alone.
    if (r.status != 0 && !(r.status == 1 && label_seen)) {
        // Status 1 without the label pair ends up here, and so does the 124 with which timeout
        // reports that it stopped the check.
        check.findings.push_back("exit status " + std::to_string(r.status));
    }
    return check;
}

} // namespace testutil
