// SPDX-License-Identifier: GPL-3.0-or-later
// Shared by the output-integrity tests: the real program started as a child process with
// chosen signal dispositions and a bounded wait, a watch on the files created in a folder,
// a folder's listing, reference conversions, and a small tmpfs mounted for one test.
#pragma once

#include "testutil.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace integrity {

// The sample source disc shipped with the project.
std::string sample_source();

// Two fixed moments: a reference conversion at `new_epoch` is what a run under test must
// produce; one at `old_epoch` stands for an earlier image that it may replace.
inline constexpr const char* new_epoch = testutil::fixed_epoch_text;
inline constexpr const char* old_epoch = "1000000000";

// Converts the sample with these options at that moment through the real program and gives
// the image's bytes (empty when the run failed).
std::vector<uint8_t> reference_image(const std::vector<std::string>& opts, const char* epoch,
                                     const testutil::temp_dir& dir);

// Names in a folder (without "." and "..").
// A file's status (a failed stat fails the test); whether a path is a symbolic link itself.
struct stat stat_of(const std::string& path);
bool is_link(const std::string& path);

std::set<std::string> folder_names(const std::string& folder);

// How a child is started: the standard output it gets (a descriptor, or /dev/null when -1)
// and whether each of SIGINT, SIGTERM, SIGHUP and SIGPIPE is reset to its default action in
// it (true), or inherited from this process as it is (false).
struct spawn_options {
    int stdout_fd = -1;
    bool default_signals = true;
    std::vector<std::string> env; // "NAME=VALUE" entries that replace the inherited ones
};

// The resource limit `which` lowered to `soft` for the lifetime of this object (in this
// process, and so in the children it starts), then put back.
class lowered_limit {
  public:
    lowered_limit(int which, unsigned long soft);
    ~lowered_limit();
    lowered_limit(const lowered_limit&) = delete;
    lowered_limit& operator=(const lowered_limit&) = delete;

  private:
    int which_;
    unsigned long saved_ = 0;
    bool ok_ = false;
};

// Starts the real program with SOURCE_DATE_EPOCH at `epoch`; standard error goes to
// /dev/null. Returns the process id, or -1.
pid_t spawn_quarneld(const std::vector<std::string>& args, const char* epoch,
                     const spawn_options& how = {});

// Waits for the child at most `limit`; after that kills it with SIGKILL, reaps it and gives
// -1. Otherwise gives the wait status.
int wait_bounded(pid_t pid, std::chrono::milliseconds limit);

// Whether the process `pid` holds its private output image open (the memory file LibDsk
// writes): from the create step to the end of the run.
bool writing_image(pid_t pid);

// Waits until the child `pid` is writing its image (true), or has ended (false, its wait
// status in `status`), or `limit` has passed (false, status -1).
bool wait_until_writing(pid_t pid, std::chrono::milliseconds limit, int& status);

// A tmpfs mounted over an existing folder for one test, unmounted when it ends.
class tmpfs_mount {
  public:
    tmpfs_mount(const std::string& at, const std::string& options);
    ~tmpfs_mount();
    tmpfs_mount(const tmpfs_mount&) = delete;
    tmpfs_mount& operator=(const tmpfs_mount&) = delete;
    bool ok() const { return mounted_; }
    int error() const { return error_; }
    // Makes the mount read-only; false when that fails.
    bool remount_read_only();

  private:
    std::string at_;
    bool mounted_ = false;
    int error_ = 0;
};

// Writes a filler file in `folder` until the file system says it is full; its size.
std::size_t fill_file_system(const std::string& path);

// An installed signal disposition, to compare before and after a run.
struct disposition {
    int sig = 0;
    void (*handler)(int) = SIG_DFL;
    bool operator==(const disposition&) const = default;
};
// Every catchable signal whose default action ends the process: the real-time ones and the
// crashes included.
std::vector<int> ending_signals();
std::vector<disposition> cleanup_dispositions();

// A real local user, made with useradd for one test and removed with userdel after it.
class local_user {
  public:
    explicit local_user(const std::string& tag);
    ~local_user();
    local_user(const local_user&) = delete;
    local_user& operator=(const local_user&) = delete;
    bool ok() const { return ok_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    // The prefix that runs a shell command as this user (no supplementary groups).
    std::string as() const;

  private:
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool ok_ = false;
};

// A sysctl under /proc/sys set for one test and put back after it.
class sysctl_setting {
  public:
    sysctl_setting(const std::string& proc_path, const std::string& value);
    ~sysctl_setting();
    sysctl_setting(const sysctl_setting&) = delete;
    sysctl_setting& operator=(const sysctl_setting&) = delete;
    bool ok() const { return ok_; }

  private:
    std::string path_;
    std::string saved_;
    bool ok_ = false;
};

} // namespace integrity
