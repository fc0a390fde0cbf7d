// SPDX-License-Identifier: GPL-3.0-or-later
// The output path as real local users meet it (made with useradd for each test and removed
// after): the kernel's protections of sticky folders (fs.protected_symlinks and
// fs.protected_regular, set for a test and put back after it) refuse a run exactly where they
// refuse any other program; another user who owns the folder and swaps the temporary name for
// links, again and again while runs go on, never gets a file of theirs written; an ordinary
// user's umask of 222 still replaces a file; a file written in place on a full file system is
// read back as any other. These tests change settings of the whole machine, so they run one
// at a time (a resource lock), and need root.
#include "integrity_support.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using integrity::folder_names;
using integrity::is_link;
using integrity::local_user;
using integrity::stat_of;
using integrity::sysctl_setting;
using testutil::quote;
using testutil::read_file;
using testutil::temp_dir;

constexpr const char* protected_symlinks = "/proc/sys/fs/protected_symlinks";
constexpr const char* protected_regular = "/proc/sys/fs/protected_regular";

void write_owned(const std::string& path, const std::vector<uint8_t>& data, mode_t mode, uid_t uid,
                 gid_t gid) {
    testutil::write_file(path, data);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
}

void write_file_mode(const std::string& path, const std::vector<uint8_t>& data, mode_t mode) {
    testutil::write_file(path, data);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// A folder of the test's own that every user may enter.
std::string open_folder(const temp_dir& dir, const std::string& name, mode_t mode, uid_t uid = 0,
                        gid_t gid = 0) {
    const std::string f = dir.file(name);
    fs::create_directory(f);
    EXPECT_EQ(chown(f.c_str(), uid, gid), 0);
    EXPECT_EQ(chmod(f.c_str(), mode), 0);
    return f;
}

// The racing user's loop, started in the background (its `timeout` bounds it at 40 s): stopped
// by its process id when the test ends, however it ends, and waited for, so that its user can
// be removed.
class racer_process {
  public:
    explicit racer_process(pid_t pid) : pid_(pid) {}
    ~racer_process() { stop(); }
    racer_process(const racer_process&) = delete;
    racer_process& operator=(const racer_process&) = delete;
    pid_t pid() const { return pid_; }
    void stop() const {
        if (pid_ <= 0) {
            return;
        }
        kill(pid_, SIGTERM); // timeout passes it on to the loop
        kill(pid_, SIGCONT); // should it be stopped
        for (int tries = 0; tries < 100 && kill(pid_, 0) == 0; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

  private:
    pid_t pid_;
};

class Users : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        temp_dir scratch;
        reference_ = integrity::reference_image({}, integrity::new_epoch, scratch);
        old_image_ = integrity::reference_image({"-180"}, integrity::old_epoch, scratch);
    }
    void SetUp() override {
        if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0 ||
            access("/usr/sbin/useradd", X_OK) != 0) {
            GTEST_SKIP() << "needs root, useradd and setpriv to run the program as other users";
        }
        if (testutil::run("setpriv --reuid=65534 --regid=65534 --clear-groups test -x " +
                          quote(testutil::quarneld_bin()) + " -a -r " +
                          quote(integrity::sample_source()))
                .status != 0) {
            GTEST_SKIP() << "another user cannot reach the program or the sample here";
        }
        ASSERT_FALSE(reference_.empty());
        ASSERT_FALSE(old_image_.empty());
        ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    }

    // The real program, as `as` (empty: as root), in `cwd`.
    static testutil::run_result quarneld(const std::string& as, const std::string& args,
                                         const std::string& cwd, const std::string& env = "") {
        return testutil::run("SOURCE_DATE_EPOCH=" + std::string(integrity::new_epoch) +
                                 " HOME=/nonexistent " + testutil::no_leak_check + env + as +
                                 quote(testutil::quarneld_bin()) + " " + args,
                             cwd, testutil::program_limit);
    }
    static std::string src() { return quote(integrity::sample_source()); }

    temp_dir dir_;
    static std::vector<uint8_t> reference_;
    static std::vector<uint8_t> old_image_;
};
std::vector<uint8_t> Users::reference_;
std::vector<uint8_t> Users::old_image_;

const std::string denied = std::strerror(EACCES);

// User B puts a link to user A's file into a sticky folder that everyone writes (as the
// system's temporary folder is). With fs.protected_symlinks=1 the kernel lets neither A nor
// root follow it, for any program. quarneld is refused the same way, and touches nothing,
// whatever the sysctl says.
TEST_F(Users, LinkInAStickyFolderIsNeverFollowedWhateverTheSysctl) {
    const local_user a("a");
    const local_user b("b");
    ASSERT_TRUE(a.ok() && b.ok());
    const std::string pub = open_folder(dir_, "pub", 01777);
    const std::string a_file = dir_.file("a-file.dsk");
    write_owned(a_file, old_image_, 0644, a.uid(), a.gid());
    const std::string root_file = dir_.file("root-file");
    const std::vector<uint8_t> root_bytes(512, 0x33);
    write_owned(root_file, root_bytes, 0600, 0, 0);
    ASSERT_EQ(testutil::run(b.as() + "ln -s " + quote(a_file) + " report.dsk", pub).status, 0);
    ASSERT_EQ(testutil::run(b.as() + "ln -s " + quote(root_file) + " root.dsk", pub).status, 0);
    ASSERT_EQ(testutil::run(b.as() + "ln -s " + quote(dir_.file("new.dsk")) + " dangling.dsk", pub)
                  .status,
              0);
    const std::set<std::string> links{"report.dsk", "root.dsk", "dangling.dsk"};
    for (const char* setting : {"1", "0"}) {
        SCOPED_TRACE(std::string("fs.protected_symlinks=") + setting);
        const sysctl_setting sysctl(protected_symlinks, setting);
        ASSERT_TRUE(sysctl.ok());
        if (*setting == '1') {
            EXPECT_NE(testutil::run(a.as() + "sh -c 'echo hi > report.dsk'", pub).status, 0)
                << "the kernel let A write through B's link";
        }
        const auto r = quarneld(a.as(), src() + " report.dsk", pub);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Can't create report.dsk: " + denied + "\n");
        EXPECT_TRUE(read_file(a_file) == old_image_);
        EXPECT_EQ(stat_of(a_file).st_mode & 07777, 0644u);

        for (const char* name : {"root.dsk", "dangling.dsk"}) {
            SCOPED_TRACE(name);
            const auto root = quarneld("", src() + " " + name, pub);
            EXPECT_EQ(root.status, 1);
            EXPECT_EQ(root.err, std::string("Can't create ") + name + ": " + denied + "\n");
        }
        EXPECT_TRUE(read_file(root_file) == root_bytes);
        EXPECT_FALSE(fs::exists(dir_.file("new.dsk")));
        EXPECT_EQ(folder_names(pub), links);
        EXPECT_TRUE(is_link(pub + "/report.dsk") && is_link(pub + "/root.dsk"));
    }
}

// With fs.protected_regular=1 not even root may open another user's file in a sticky folder
// for writing. quarneld refuses it the same way whatever the sysctl says, as `echo > FILE`
// is refused with the protection on, and the file stays B's, byte for byte.
TEST_F(Users, AnotherUsersFileInAStickyFolderIsRefusedWhateverTheSysctl) {
    const local_user b("b");
    ASSERT_TRUE(b.ok());
    const std::string pub = open_folder(dir_, "pub", 01777);
    const std::string b_file = pub + "/b.dsk";
    write_owned(b_file, old_image_, 0666, b.uid(), b.gid());
    for (const char* setting : {"1", "0"}) {
        SCOPED_TRACE(std::string("fs.protected_regular=") + setting);
        const sysctl_setting sysctl(protected_regular, setting);
        ASSERT_TRUE(sysctl.ok());
        if (*setting == '1') {
            EXPECT_NE(testutil::run("sh -c 'echo hi > b.dsk'", pub).status, 0)
                << "the kernel let root open B's file";
        }
        const auto r = quarneld("", src() + " b.dsk", pub);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Can't create b.dsk: " + denied + "\n");
        EXPECT_TRUE(read_file(b_file) == old_image_);
        EXPECT_EQ(stat_of(b_file).st_uid, b.uid());
        EXPECT_EQ(stat_of(b_file).st_mode & 07777, 0666u);
    }
    // B's own run, and a file of the folder's owner, are theirs to replace.
    const auto own = quarneld(b.as(), src() + " b.dsk", pub);
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_TRUE(read_file(b_file) == reference_);
    EXPECT_EQ(folder_names(pub), std::set<std::string>{"b.dsk"});
}

// The prefix that runs a command in a mount namespace of its own without /proc, as in a
// container or a build sandbox: `umount -l /proc` there, then the command. Exit status 99
// when /proc cannot be unmounted.
const std::string without_proc =
    "unshare -m -- sh -c 'umount -l /proc || exit 99; exec \"$0\" \"$@\"' ";

// The sanitizers' run time reads /proc itself, and fails without it.
constexpr bool sanitized = testutil::sanitized_build;

bool can_run_without_proc() {
    return !sanitized && access("/usr/bin/unshare", X_OK) == 0 &&
           testutil::run(without_proc + "test ! -e /proc/self").status == 0;
}

// Every file under `folder` (recursively, links as links), by owner and name (so that a
// folder moved under another name still holds the same files), with its mode and bytes.
struct file_state {
    mode_t mode;
    std::vector<uint8_t> bytes;
    bool operator==(const file_state&) const = default;
};
std::map<std::string, file_state> files_under(const std::string& folder) {
    std::map<std::string, file_state> files;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (e.is_symlink() || !e.is_regular_file()) {
            continue;
        }
        const struct stat st = stat_of(e.path().string());
        const std::string key = std::to_string(st.st_uid) + ":" + e.path().filename().string();
        EXPECT_EQ(files.count(key), 0u) << "a second file " << key;
        files[key] = {st.st_mode & 07777, read_file(e.path().string())};
    }
    return files;
}

// Root converts onto user B's link ~/out.dsk -> ~/X/shadow while B, for a bounded time, keeps
// exchanging the folder X with a link to a folder of root's that holds a root-only file of
// the same name (renameat2 RENAME_EXCHANGE), with /proc and without it. Whatever B wins, no
// file changes owner or mode, and no file is written but the one the output named when it
// was opened (B's file, or root's file reached through B's own link, as any program that
// follows the link would write it): each holds its old bytes or the whole new image. A run
// that finds the output moved says so and replaces nothing.
TEST_F(Users, FolderExchangeRaceHandsNoFileToTheRacer) {
    const local_user b("b");
    ASSERT_TRUE(b.ok());
    for (const bool proc : {true, false}) {
        SCOPED_TRACE(proc ? "with /proc" : "without /proc");
        if (!proc && !can_run_without_proc()) {
            std::printf("no mount namespace without /proc here: that half skipped\n");
            continue;
        }
        temp_dir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        const std::string home = open_folder(dir, "home", 0755, b.uid(), b.gid());
        const std::string root_folder = open_folder(dir, "root-only", 0700);
        const std::string x = home + "/X";
        ASSERT_EQ(testutil::run(b.as() + "mkdir X", home).status, 0);
        write_owned(x + "/shadow", old_image_, 0644, b.uid(), b.gid());
        write_owned(root_folder + "/shadow", old_image_, 0600, 0, 0);
        write_owned(root_folder + "/other", std::vector<uint8_t>(300, 0x21), 0600, 0, 0);
        ASSERT_EQ(testutil::run(
                      b.as() + "ln -s " + quote(root_folder) + " Y && ln -s X/shadow out.dsk", home)
                      .status,
                  0);
        const auto before = files_under(dir.path().string());

        const auto racer =
            testutil::run(b.as() + quote(EXCHANGER) + " X Y 40 >/dev/null 2>&1 & echo $!", home);
        ASSERT_EQ(racer.status, 0);
        const racer_process racer_guard(std::stoi(testutil::lines_of(racer.out).at(0)));

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int runs = 0;
        int moved = 0;
        for (; runs < 300 && std::chrono::steady_clock::now() < deadline; ++runs) {
            const auto r = quarneld(proc ? "" : without_proc, src() + " out.dsk", home);
            ASSERT_NE(r.status, 99) << "/proc could not be unmounted";
            if (r.status != 0) {
                // The run met a moment when the link led nowhere, or the output moved.
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err.rfind("Can", 0), 0u) << r.err;
                moved += r.err.find("moved while it was written") != std::string::npos ? 1 : 0;
            }
            // The racer held still while the files are looked at, so that the walk meets each
            // folder once.
            kill(racer_guard.pid(), SIGSTOP);
            const auto after = files_under(dir.path().string());
            kill(racer_guard.pid(), SIGCONT);
            ASSERT_EQ(after.size(), before.size()) << "a file was made, lost or handed over";
            for (const auto& [key, was] : before) {
                SCOPED_TRACE(key);
                const auto now = after.find(key);
                ASSERT_NE(now, after.end()) << "a file changed owner";
                EXPECT_EQ(now->second.mode, was.mode) << "a file changed mode";
                const bool may_change = key.ends_with(":shadow");
                EXPECT_TRUE(now->second.bytes == was.bytes ||
                            (may_change && now->second.bytes == reference_))
                    << "a file holds bytes that are neither";
            }
            if (testing::Test::HasFailure()) {
                break;
            }
        }
        racer_guard.stop();
        std::printf("%s: %d runs, %d found the output moved\n", proc ? "with /proc" : "without",
                    runs, moved);
        EXPECT_GT(runs, 0);
    }
}

// Without /proc (containers, chroots, build sandboxes) LibDsk gets names in a private folder
// in $TMPDIR: the conversion and the listing work as with it, the source is not reported
// missing, an ordinary user's replacement goes through a hidden temporary name beside the
// output, and nothing is left in $TMPDIR or beside the output, also when SIGTERM ends a run.
TEST_F(Users, WithoutProcTheRunWorksAndLeavesNothing) {
    if (!can_run_without_proc()) {
        GTEST_SKIP() << "no mount namespace without /proc here";
    }
    const local_user a("a");
    ASSERT_TRUE(a.ok());
    const std::string tmp = open_folder(dir_, "tmp", 01777);
    const std::string env = "TMPDIR=" + quote(tmp) + " ";
    for (const bool as_user : {false, true}) {
        SCOPED_TRACE(as_user ? "as an ordinary user" : "as root");
        const std::string folder = open_folder(dir_, as_user ? "user" : "root", 0755,
                                               as_user ? a.uid() : 0, as_user ? a.gid() : 0);
        const std::string as = without_proc + (as_user ? a.as() : "");
        for (const bool had_old : {false, true}) {
            SCOPED_TRACE(had_old ? "replacing" : "new output");
            if (had_old) {
                write_owned(folder + "/out.dsk", old_image_, 0640, as_user ? a.uid() : 0,
                            as_user ? a.gid() : 0);
            }
            const auto r = quarneld(as, src() + " out.dsk", folder, env);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(read_file(folder + "/out.dsk") == reference_);
            EXPECT_EQ(stat_of(folder + "/out.dsk").st_mode & 07777, had_old ? 0640u : 0644u);
            EXPECT_EQ(folder_names(folder), std::set<std::string>{"out.dsk"});
            EXPECT_TRUE(folder_names(tmp).empty());
        }
        const auto list = quarneld(as, "--list " + src(), folder, env);
        EXPECT_EQ(list.status, 0) << list.err;
        EXPECT_NE(list.out.find("README  .TXT"), std::string::npos) << list.out;
        EXPECT_TRUE(folder_names(tmp).empty());
        // -merge: each merge image gets its private copy in the private folder in turn.
        const auto merged = quarneld(
            as, "-merge " + src() + " -merge " + src() + " " + src() + " merged.dsk", folder, env);
        EXPECT_EQ(merged.status, 0) << merged.err;
        EXPECT_TRUE(read_file(folder + "/merged.dsk") == reference_);
        EXPECT_TRUE(folder_names(tmp).empty());
        fs::remove(folder + "/merged.dsk");
        const auto missing = quarneld(as, "no-such.dsk out2.dsk", folder, env);
        EXPECT_EQ(missing.status, 1);
        EXPECT_EQ(missing.err.rfind("Can't open no-such.dsk: ", 0), 0u) << missing.err;
        // No private folder can be made: the message says where and why, and names the source
        // that does exist as such.
        const std::string no_tmp = dir_.file("no-such-tmp");
        const auto no_folder =
            quarneld(as, src() + " out3.dsk", folder, "TMPDIR=" + quote(no_tmp) + " ");
        EXPECT_EQ(no_folder.status, 1);
        EXPECT_EQ(no_folder.err, "Can't open " + integrity::sample_source() +
                                     ": Cannot make a private copy in " + no_tmp + ": " +
                                     std::strerror(ENOENT) + "\n");
        EXPECT_FALSE(fs::exists(folder + "/out3.dsk"));

        // SIGTERM at a few moments of a run: the old image or the new one, nothing beside it.
        for (const char* delay : {"0.002", "0.004", "0.006", "0.01"}) {
            SCOPED_TRACE(delay);
            write_owned(folder + "/out.dsk", old_image_, 0644, as_user ? a.uid() : 0,
                        as_user ? a.gid() : 0);
            testutil::run(env + "SOURCE_DATE_EPOCH=" + std::string(integrity::new_epoch) +
                              " timeout 60 " + as + quote(testutil::quarneld_bin()) + " " + src() +
                              " out.dsk >/dev/null 2>&1 & sleep " + delay +
                              "; kill $! 2>/dev/null; wait",
                          folder);
            const std::vector<uint8_t> now = read_file(folder + "/out.dsk");
            EXPECT_TRUE(now == old_image_ || now == reference_);
            EXPECT_EQ(folder_names(folder), std::set<std::string>{"out.dsk"});
            EXPECT_TRUE(folder_names(tmp).empty());
        }
    }
}

// An ordinary user with a umask of 222 replaces their own file (the temporary file must stay
// writable to LibDsk) and makes a new one read-only, as the umask says; without /proc too,
// where the private folder and the files LibDsk opens in it must stay the owner's to write.
TEST_F(Users, UmaskOf222StillReplacesAFile) {
    const local_user a("a");
    ASSERT_TRUE(a.ok());
    for (const bool proc : {true, false}) {
        SCOPED_TRACE(proc ? "with /proc" : "without /proc");
        if (!proc && !can_run_without_proc()) {
            std::printf("no mount namespace without /proc here: that half skipped\n");
            continue;
        }
        const std::string half = proc ? "-proc" : "-no-proc";
        const std::string tmp = open_folder(dir_, "tmp" + half, 01777);
        const std::string folder = open_folder(dir_, "a" + half, 0755, a.uid(), a.gid());
        write_owned(folder + "/ex.dsk", old_image_, 0644, a.uid(), a.gid());
        const std::string as = std::string(proc ? "" : without_proc) + a.as() +
                               "sh -c 'umask 222; exec \"$0\" \"$@\" >/dev/null' ";
        for (const char* name : {"ex.dsk", "new.dsk"}) {
            SCOPED_TRACE(name);
            const auto r = quarneld(as, src() + " " + name, folder, "TMPDIR=" + quote(tmp) + " ");
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(read_file(folder + "/" + name) == reference_);
        }
        EXPECT_EQ(stat_of(folder + "/ex.dsk").st_mode & 07777, 0644u);
        EXPECT_EQ(stat_of(folder + "/new.dsk").st_mode & 07777, 0444u);
        EXPECT_EQ(folder_names(folder), (std::set<std::string>{"ex.dsk", "new.dsk"}));
        EXPECT_TRUE(folder_names(tmp).empty());
    }
}

// A file written in place (the user may write the file but not its folder) by a writer that
// drops failed writes, on a full file system: read back, and the failure reported.
TEST_F(Users, ImageWrittenInPlaceOnAFullFileSystemIsReadBack) {
    const local_user a("a");
    ASSERT_TRUE(a.ok());
    const std::string mnt = open_folder(dir_, "mnt", 0755);
    const integrity::tmpfs_mount m(mnt, "size=1m,mode=0755");
    if (!m.ok()) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(m.error());
    }
    const std::string work = open_folder(dir_, "work", 01777); // LibDsk's own working files
    const std::string good = mnt + "/good.dsk";
    // A small old file: written in place, the image has only the room the file had.
    const std::vector<uint8_t> small_old(100, 0x4F);
    for (const char* opts : {"-otype tele", "-ocomp sq"}) {
        SCOPED_TRACE(opts);
        write_owned(good, small_old, 0644, a.uid(), a.gid());
        ASSERT_GT(integrity::fill_file_system(mnt + "/filler"), 0u);
        const auto r = quarneld(a.as(), std::string(opts) + " " + src() + " good.dsk", mnt,
                                "TMPDIR=" + quote(work) + " ");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Cannot close good.dsk: " + std::string(std::strerror(ENOSPC)) + "\n");
        EXPECT_TRUE(read_file(good) == small_old) << "the old bytes were not put back";
        EXPECT_EQ(folder_names(mnt), (std::set<std::string>{"filler", "good.dsk"}));
        fs::remove(mnt + "/filler");
        // With room again, the same run in place succeeds: the failure was the full disc.
        const auto ok = quarneld(a.as(), std::string(opts) + " " + src() + " good.dsk", mnt,
                                 "TMPDIR=" + quote(work) + " ");
        EXPECT_EQ(ok.status, 0) << ok.err;
        EXPECT_EQ(folder_names(mnt), std::set<std::string>{"good.dsk"});
    }
}

// As an ordinary user (root ignores permissions): where no temporary file can be made, or
// the rename would not be allowed, the output is written in place as it always was; a file
// the user may not write is refused, not replaced.
TEST_F(Users, OrdinaryUserWhereNoRenameIsPossible) {
    const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    if (testutil::run(as_nobody + "test -x " + quote(testutil::quarneld_bin()) + " -a -r " +
                      quote(integrity::sample_source()))
            .status != 0) {
        GTEST_SKIP() << "the user nobody cannot reach the program or the sample here";
    }
    constexpr uid_t nobody = 65534;
    constexpr gid_t nogroup = 65534;
    struct user_case {
        const char* what;
        mode_t folder_mode;
        uid_t folder_owner;
        mode_t file_mode;
        uid_t file_owner;
        int status;
        bool replaced;  // a new file in its place (a rename), rather than written in place
        bool new_image; // the output holds the new image afterwards
    };
    const user_case cases[] = {
        {"folder not writable, file writable", 0755, 0, 0644, nobody, 0, false, true},
        {"sticky folder, another user's writable file", 01777, 0, 0666, 0, 0, false, true},
        {"own folder, own read-only file", 0755, nobody, 0444, nobody, 1, false, false},
        {"own folder, own file", 0755, nobody, 0644, nobody, 0, true, true},
    };
    for (const user_case& c : cases) {
        SCOPED_TRACE(c.what);
        if ((c.folder_mode & S_ISVTX) != 0) {
            // With protected_regular set, the kernel refuses such an open in a sticky folder.
            const auto pr = read_file("/proc/sys/fs/protected_regular");
            if (!pr.empty() && pr[0] != '0') {
                continue;
            }
        }
        temp_dir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        const std::string folder = dir.file("f");
        fs::create_directory(folder);
        const std::string out = folder + "/out.dsk";
        write_file_mode(out, old_image_, c.file_mode);
        ASSERT_EQ(chown(out.c_str(), c.file_owner, c.file_owner == 0 ? 0 : nogroup), 0);
        ASSERT_EQ(chown(folder.c_str(), c.folder_owner, c.folder_owner == 0 ? 0 : nogroup), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);
        const ino_t old_inode = stat_of(out).st_ino;

        const auto r = testutil::run("SOURCE_DATE_EPOCH=" + std::string(integrity::new_epoch) +
                                         " HOME=/nonexistent timeout 60 " + as_nobody +
                                         quote(testutil::quarneld_bin()) + " " +
                                         quote(integrity::sample_source()) + " out.dsk",
                                     folder);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 1) {
            EXPECT_EQ(r.err, std::string("Can't create out.dsk: ") + std::strerror(EACCES) + "\n");
        }
        EXPECT_EQ(stat_of(out).st_ino != old_inode, c.replaced);
        EXPECT_TRUE(read_file(out) == (c.new_image ? reference_ : old_image_));
        EXPECT_EQ(folder_names(folder), std::set<std::string>{"out.dsk"});
    }
}

} // namespace
