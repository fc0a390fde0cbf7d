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
    void stop() const {
        if (pid_ <= 0) {
            return;
        }
        kill(pid_, SIGTERM); // timeout passes it on to the loop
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
// root follow it, for any program; quarneld is refused the same way and touches nothing. With
// the protection off, the kernel follows it, and so does the run.
TEST_F(Users, LinkInAStickyFolderIsFollowedOnlyWhereTheKernelFollowsIt) {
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
    const std::set<std::string> links{"report.dsk", "root.dsk"};
    {
        const sysctl_setting on(protected_symlinks, "1");
        ASSERT_TRUE(on.ok());
        EXPECT_NE(testutil::run(a.as() + "sh -c 'echo hi > report.dsk'", pub).status, 0)
            << "the kernel let A write through B's link";
        const auto r = quarneld(a.as(), src() + " report.dsk", pub);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Can't create report.dsk: " + denied + "\n");
        EXPECT_TRUE(read_file(a_file) == old_image_);

        const auto root = quarneld("", src() + " root.dsk", pub);
        EXPECT_EQ(root.status, 1);
        EXPECT_EQ(root.err, "Can't create root.dsk: " + denied + "\n");
        EXPECT_TRUE(read_file(root_file) == root_bytes);
        EXPECT_EQ(folder_names(pub), links);
        EXPECT_TRUE(is_link(pub + "/report.dsk") && is_link(pub + "/root.dsk"));
    }
    {
        const sysctl_setting off(protected_symlinks, "0");
        ASSERT_TRUE(off.ok());
        const auto r = quarneld(a.as(), src() + " report.dsk", pub);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(a_file) == reference_);
        EXPECT_TRUE(is_link(pub + "/report.dsk"));
        EXPECT_EQ(stat_of(a_file).st_uid, a.uid());
        EXPECT_EQ(folder_names(pub), links);
    }
}

// With fs.protected_regular=1 not even root may open another user's file in a sticky folder
// for writing: the run is refused as `echo > FILE` is, and the file stays B's, byte for byte.
TEST_F(Users, AnotherUsersFileInAStickyFolderIsReplacedOnlyWhereTheKernelAllowsIt) {
    const local_user b("b");
    ASSERT_TRUE(b.ok());
    const std::string pub = open_folder(dir_, "pub", 01777);
    const std::string b_file = pub + "/b.dsk";
    write_owned(b_file, old_image_, 0666, b.uid(), b.gid());
    {
        const sysctl_setting on(protected_regular, "1");
        ASSERT_TRUE(on.ok());
        EXPECT_NE(testutil::run("sh -c 'echo hi > b.dsk'", pub).status, 0)
            << "the kernel let root open B's file";
        const auto r = quarneld("", src() + " b.dsk", pub);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Can't create b.dsk: " + denied + "\n");
        EXPECT_TRUE(read_file(b_file) == old_image_);
        EXPECT_EQ(stat_of(b_file).st_uid, b.uid());
    }
    {
        const sysctl_setting off(protected_regular, "0");
        ASSERT_TRUE(off.ok());
        const auto r = quarneld("", src() + " b.dsk", pub);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(b_file) == reference_);
        EXPECT_EQ(stat_of(b_file).st_uid, b.uid());
        EXPECT_EQ(stat_of(b_file).st_mode & 07777, 0666u);
    }
    EXPECT_EQ(folder_names(pub), std::set<std::string>{"b.dsk"});
}

// Root converts into user B's own folder while B, for a bounded time, keeps moving away every
// private folder that a run makes there and putting one of their own in its place, holding a
// link under the image's name to a file of root's. Whatever B wins, that file never changes
// and each run still replaces the output with the whole new image: the run reaches its folder
// and file through descriptors, never through the names B can change.
TEST_F(Users, LinkRaceOnTheTemporaryFileReachesNoFileOfTheRacersChoosing) {
    const local_user b("b");
    ASSERT_TRUE(b.ok());
    const std::string home = open_folder(dir_, "home", 0755, b.uid(), b.gid());
    const std::string victim = dir_.file("victim");
    const std::vector<uint8_t> victim_bytes(2048, 0x5C);
    write_owned(victim, victim_bytes, 0600, 0, 0);
    const std::string out = home + "/out.dsk";

    const auto racer = testutil::run(
        b.as() + "timeout 40 sh -c 'n=0; while :; do for d in .out.dsk.*; do "
                 "case $d in *-gone-*) continue;; esac; [ -d \"$d\" ] || continue; "
                 "n=$((n+1)); mv \"$d\" \"$d-gone-$n\" 2>/dev/null && mkdir \"$d\" && "
                 "ln -s ../../victim \"$d/out.dsk\"; done; done' >/dev/null 2>&1 & echo $!",
        home);
    ASSERT_EQ(racer.status, 0);
    const racer_process racer_guard(std::stoi(testutil::lines_of(racer.out).at(0)));

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    int runs = 0;
    for (; runs < 40 && std::chrono::steady_clock::now() < deadline; ++runs) {
        SCOPED_TRACE("run " + std::to_string(runs));
        write_owned(out, old_image_, 0644, b.uid(), b.gid());
        const auto r = quarneld("", src() + " " + quote(out), home);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(is_link(out));
        EXPECT_TRUE(read_file(out) == reference_);
        EXPECT_EQ(stat_of(out).st_uid, b.uid());
        ASSERT_TRUE(read_file(victim) == victim_bytes) << "the racer's choice was written";
    }
    racer_guard.stop();
    EXPECT_TRUE(read_file(victim) == victim_bytes);
    // The runs' own private folders that the racer moved away (root's; the racer's are B's).
    int moved = 0;
    for (const std::string& n : folder_names(home)) {
        moved += (n.find("-gone-") != std::string::npos && stat_of(home + "/" + n).st_uid == 0);
    }
    std::printf("%d runs; the racer moved the private folder of %d of them\n", runs, moved);
}

// An ordinary user with a umask of 222 replaces their own file (the temporary file must stay
// writable to LibDsk) and makes a new one read-only, as the umask says.
TEST_F(Users, UmaskOf222StillReplacesAFile) {
    const local_user a("a");
    ASSERT_TRUE(a.ok());
    const std::string folder = open_folder(dir_, "a", 0755, a.uid(), a.gid());
    write_owned(folder + "/ex.dsk", old_image_, 0644, a.uid(), a.gid());
    for (const char* name : {"ex.dsk", "new.dsk"}) {
        SCOPED_TRACE(name);
        const auto r =
            testutil::run("SOURCE_DATE_EPOCH=" + std::string(integrity::new_epoch) + " " +
                              testutil::no_leak_check + "timeout 60 " + a.as() +
                              "sh -c 'umask 222; exec \"$0\" \"$1\" \"$2\" >/dev/null' " +
                              quote(testutil::quarneld_bin()) + " " + src() + " " + name,
                          folder);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(read_file(folder + "/" + name) == reference_);
    }
    EXPECT_EQ(stat_of(folder + "/ex.dsk").st_mode & 07777, 0644u);
    EXPECT_EQ(stat_of(folder + "/new.dsk").st_mode & 07777, 0444u);
    EXPECT_EQ(folder_names(folder), (std::set<std::string>{"ex.dsk", "new.dsk"}));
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
        EXPECT_EQ(r.err.rfind("Cannot close good.dsk: ", 0), 0u) << r.err;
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
