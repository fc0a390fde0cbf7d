// SPDX-License-Identifier: GPL-3.0-or-later
// How the output path is replaced: while a run writes, the path still holds the old image and
// the image grows under a temporary name beside the file it will replace; symbolic links stay
// links and their targets get the image; the old file's mode (and owner) go to the new one,
// a new file gets 0666 less the umask; a failed rename ends the run with "Cannot close" and
// leaves nothing behind; devices, FIFOs, dangling links, missing folders and folders in which
// no temporary file can be made are written directly, with the messages they always gave;
// and no run leaves a signal disposition changed.
#include "dskfault.h"
#include "integrity_support.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using dskfault::call;
using integrity::folder_names;
using testutil::quote;
using testutil::read_file;
using testutil::run_main;
using testutil::temp_dir;

// The output image's close: the source is closed first.
constexpr int output_close = 2;

// SOURCE_DATE_EPOCH for the in-process runs of one test, so that they give the reference image.
class fixed_epoch {
  public:
    explicit fixed_epoch(const char* value) {
        if (const char* old = std::getenv("SOURCE_DATE_EPOCH"); old != nullptr) {
            saved_ = old;
        }
        setenv("SOURCE_DATE_EPOCH", value, 1);
    }
    ~fixed_epoch() {
        if (saved_) {
            setenv("SOURCE_DATE_EPOCH", saved_->c_str(), 1);
        } else {
            unsetenv("SOURCE_DATE_EPOCH");
        }
    }
    fixed_epoch(const fixed_epoch&) = delete;
    fixed_epoch& operator=(const fixed_epoch&) = delete;

  private:
    std::optional<std::string> saved_;
};

// The umask for one test.
class fixed_umask {
  public:
    explicit fixed_umask(mode_t mask) : saved_(umask(mask)) {}
    ~fixed_umask() { umask(saved_); }
    fixed_umask(const fixed_umask&) = delete;
    fixed_umask& operator=(const fixed_umask&) = delete;

  private:
    mode_t saved_;
};

struct stat stat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

bool is_link(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void write_file_mode(const std::string& path, const std::vector<uint8_t>& data, mode_t mode) {
    testutil::write_file(path, data);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// The images every test compares with: a conversion of the sample at the fixed moment, and
// an earlier one that stands for the old file at the output path.
class Replace : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        temp_dir scratch;
        reference_ = integrity::reference_image({}, integrity::new_epoch, scratch);
        old_image_ = integrity::reference_image({"-180"}, integrity::old_epoch, scratch);
    }
    void SetUp() override {
        ASSERT_FALSE(reference_.empty());
        ASSERT_FALSE(old_image_.empty());
        ASSERT_NE(reference_, old_image_);
        dskfault::reset();
    }
    void TearDown() override { dskfault::reset(); }

    static testutil::run_result convert(const std::string& out) {
        const fixed_epoch epoch(integrity::new_epoch);
        return run_main({integrity::sample_source(), out});
    }

    static std::vector<uint8_t> reference_;
    static std::vector<uint8_t> old_image_;
};
std::vector<uint8_t> Replace::reference_;
std::vector<uint8_t> Replace::old_image_;

TEST_F(Replace, WhileWritingThePathHoldsTheOldImageAndTheNewOneGrowsBesideIt) {
    temp_dir dir;
    const std::string out = dir.file("out.dsk");
    testutil::write_file(out, old_image_);
    const ino_t old_inode = stat_of(out).st_ino;

    bool checked = false;
    dskfault::before_nth(call::close, output_close, [&] {
        checked = true;
        EXPECT_TRUE(read_file(out) == old_image_) << "the old image was touched mid-run";
        const auto names = folder_names(dir.path().string());
        ASSERT_EQ(names.size(), 2u);
        std::string temp;
        for (const std::string& n : names) {
            if (n != "out.dsk") {
                temp = n;
            }
        }
        ASSERT_FALSE(temp.empty());
        const struct stat st = stat_of(dir.file(temp));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 077, 0u) << "the half-made image is private until it is whole";
        struct sigaction sa {};
        sigaction(SIGTERM, nullptr, &sa);
        EXPECT_NE(sa.sa_handler, SIG_DFL) << "no clean-up armed while the temporary file exists";
    });
    const auto r = convert(out);
    EXPECT_TRUE(checked);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file(out) == reference_);
    EXPECT_NE(stat_of(out).st_ino, old_inode) << "the image was written in place";
    EXPECT_EQ(folder_names(dir.path().string()), std::set<std::string>{"out.dsk"});
}

TEST_F(Replace, FailedRenameGivesCannotCloseAndRemovesTheTemporaryFile) {
    temp_dir dir;
    const std::string out = dir.file("out.dsk");
    testutil::write_file(out, old_image_);
    // Just before the image is closed, the output path becomes a folder, onto which no file
    // can be renamed.
    dskfault::before_nth(call::close, output_close, [&] {
        fs::remove(out);
        fs::create_directory(out);
    });
    const auto r = convert(out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Cannot close " + out + ": " + std::strerror(EISDIR) + "\n");
    EXPECT_TRUE(fs::is_directory(out));
    EXPECT_EQ(folder_names(dir.path().string()), std::set<std::string>{"out.dsk"});
}

// ---------------------------------------------------------------------------------------
// Symbolic links

struct link_case {
    const char* what;
    // Makes the link (or chain) named `link` that leads to `target`; both absolute paths.
    void (*make)(const std::string& link, const std::string& target);
};

const link_case link_cases[] = {
    {"absolute link",
     [](const std::string& link, const std::string& target) { fs::create_symlink(target, link); }},
    {"relative link", [](const std::string& link,
                         const std::string&) { fs::create_symlink("../b/target.dsk", link); }},
    {"chain of two links",
     [](const std::string& link, const std::string& target) {
         const std::string middle = fs::path(link).parent_path() / "middle.dsk";
         fs::create_symlink(target, middle);
         fs::create_symlink("middle.dsk", link);
     }},
};

TEST_F(Replace, SymbolicLinkStaysALinkAndItsTargetGetsTheImage) {
    for (const link_case& c : link_cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        const std::string a = dir.file("a");
        const std::string b = dir.file("b");
        fs::create_directory(a);
        fs::create_directory(b);
        const std::string target = b + "/target.dsk";
        const std::string link = a + "/link.dsk";
        write_file_mode(target, old_image_, 0640);
        c.make(link, target);
        const auto a_names = folder_names(a);
        const std::string link_text = fs::read_symlink(link).string();

        // The temporary file lies beside the target, so the rename stays in its folder.
        dskfault::before_nth(call::close, output_close, [&] {
            EXPECT_EQ(folder_names(a), a_names);
            EXPECT_EQ(folder_names(b).size(), 2u);
        });
        const auto r = convert(link);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(is_link(link));
        EXPECT_EQ(fs::read_symlink(link).string(), link_text);
        EXPECT_TRUE(read_file(target) == reference_);
        EXPECT_EQ(stat_of(target).st_mode & 07777, 0640u);
        EXPECT_EQ(folder_names(a), a_names);
        EXPECT_EQ(folder_names(b), std::set<std::string>{"target.dsk"});
        dskfault::reset();
    }
}

// A link to a file that does not exist yet is followed by LibDsk itself, as it always was.
TEST_F(Replace, DanglingLinkIsWrittenThrough) {
    temp_dir dir;
    const std::string target = dir.file("new.dsk");
    const std::string link = dir.file("link.dsk");
    fs::create_symlink(target, link);
    const auto r = convert(link);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(is_link(link));
    EXPECT_TRUE(read_file(target) == reference_);
    EXPECT_EQ(folder_names(dir.path().string()), (std::set<std::string>{"link.dsk", "new.dsk"}));
}

// ---------------------------------------------------------------------------------------
// Modes and owners

TEST_F(Replace, ExistingFileKeepsItsMode) {
    for (const mode_t mode : {0600u, 0640u, 0604u, 0664u, 0751u}) {
        SCOPED_TRACE(mode);
        temp_dir dir;
        const std::string out = dir.file("out.dsk");
        write_file_mode(out, old_image_, mode);
        const fixed_umask mask(077); // the old mode wins over the umask
        const auto r = convert(out);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(read_file(out) == reference_);
        EXPECT_EQ(stat_of(out).st_mode & 07777, mode);
    }
}

TEST_F(Replace, NewFileGetsWhatTheUmaskLeavesOfRwForAll) {
    for (const mode_t mask : {022u, 027u, 077u, 0u, 0222u}) {
        SCOPED_TRACE(mask);
        temp_dir dir;
        const std::string out = dir.file("out.dsk");
        const fixed_umask m(mask);
        const auto r = convert(out);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(read_file(out) == reference_);
        EXPECT_EQ(stat_of(out).st_mode & 07777, 0666u & ~mask);
    }
}

TEST_F(Replace, ExistingFileKeepsItsOwnerWhenRootReplacesIt) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "changing a file's owner needs root";
    }
    temp_dir dir;
    const std::string out = dir.file("out.dsk");
    write_file_mode(out, old_image_, 0640);
    ASSERT_EQ(chown(out.c_str(), 65534, 65534), 0);
    const ino_t old_inode = stat_of(out).st_ino;
    const auto r = convert(out);
    EXPECT_EQ(r.status, 0);
    const struct stat st = stat_of(out);
    EXPECT_NE(st.st_ino, old_inode);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(read_file(out) == reference_);
}

// ---------------------------------------------------------------------------------------
// Signal dispositions

void test_handler(int) {}

// The run's own clean-up is installed only while it has a temporary file, and every
// disposition is put back as it was: a handler, an ignored signal, the default.
TEST_F(Replace, EveryRunLeavesTheSignalDispositionsAsItFoundThem) {
    struct sigaction handler {};
    handler.sa_handler = test_handler;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction saved_int {};
    struct sigaction saved_hup {};
    sigaction(SIGINT, &handler, &saved_int);
    sigaction(SIGHUP, &ignore, &saved_hup);
    sigset_t mask_before;
    sigprocmask(SIG_SETMASK, nullptr, &mask_before);
    const auto before = integrity::cleanup_dispositions();

    struct run_case {
        const char* what;
        call fail_kind; // with fail_at 0, nothing fails
        int fail_at;
        bool over_old;
        const char* out; // empty: a file in the test's folder
        int status;
    };
    const run_case cases[] = {
        {"new file", call::open, 0, false, "", 0},
        {"over an old file", call::open, 0, true, "", 0},
        {"creation fails", call::creat, 1, true, "", 1},
        {"formatting fails", call::alform, 3, true, "", 1},
        {"closing fails", call::close, output_close, true, "", 1},
        {"a device, written directly", call::open, 0, false, "/dev/null", 0},
    };
    for (const run_case& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        const std::string out = *c.out != '\0' ? std::string(c.out) : dir.file("out.dsk");
        if (c.over_old) {
            testutil::write_file(out, old_image_);
        }
        dskfault::reset();
        if (c.fail_at > 0) {
            dskfault::fail_nth(c.fail_kind, c.fail_at, DSK_ERR_NOTRDY);
        }
        // Mid-run: the handler armed for SIGINT, the ignored SIGHUP left ignored.
        bool temporary = *c.out == '\0';
        dskfault::before_nth(call::alform, 1, [&] {
            struct sigaction now {};
            sigaction(SIGINT, nullptr, &now);
            if (temporary) {
                EXPECT_NE(now.sa_handler, test_handler);
                EXPECT_NE(now.sa_handler, SIG_DFL);
            } else {
                EXPECT_EQ(now.sa_handler, test_handler);
            }
            sigaction(SIGHUP, nullptr, &now);
            EXPECT_EQ(now.sa_handler, SIG_IGN);
        });
        const auto r = convert(out);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(integrity::cleanup_dispositions(), before);
        sigset_t mask_after;
        sigprocmask(SIG_SETMASK, nullptr, &mask_after);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
            EXPECT_EQ(sigismember(&mask_after, sig), sigismember(&mask_before, sig)) << sig;
        }
        if (c.status == 1) {
            EXPECT_TRUE(read_file(out) == old_image_);
            EXPECT_EQ(folder_names(dir.path().string()), std::set<std::string>{"out.dsk"});
        }
    }
    sigaction(SIGINT, &saved_int, nullptr);
    sigaction(SIGHUP, &saved_hup, nullptr);
}

// ---------------------------------------------------------------------------------------
// Outputs written directly, through the real program (LibDsk leaks on these error paths,
// which a sanitizer build must not count against the program).

testutil::run_result quarneld(const std::string& args, const std::string& cwd = "") {
    const std::string env = "SOURCE_DATE_EPOCH=" + std::string(integrity::new_epoch) +
                            " LSAN_OPTIONS=fast_unwind_on_malloc=0:print_suppressions=0:"
                            "suppressions=" +
                            quote(LIBDSK_LEAK_SUPPRESSIONS) + " ";
    return testutil::run(env + "timeout 60 " + quote(testutil::quarneld_bin()) + " " + args, cwd);
}

TEST_F(Replace, FullDeviceFailsAsBeforeAndStaysADevice) {
    temp_dir dir;
    const std::string link = dir.file("full-link");
    fs::create_symlink("/dev/full", link);
    const std::string src = quote(integrity::sample_source());
    for (const std::string& out : {std::string("/dev/full"), link}) {
        SCOPED_TRACE(out);
        const auto r = quarneld(src + " " + quote(out));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Cannot close " + out + ": " + std::strerror(ENOSPC) + "\n");
        const auto raw = quarneld("-otype raw " + src + " " + quote(out));
        EXPECT_EQ(raw.status, 1);
        EXPECT_EQ(raw.err, "Can't create " + out + ": " + std::strerror(ENOSPC) + "\n");
        EXPECT_TRUE(fs::is_character_file("/dev/full"));
    }
    EXPECT_TRUE(is_link(link));
    EXPECT_EQ(folder_names(dir.path().string()), std::set<std::string>{"full-link"});
}

TEST_F(Replace, FifoIsWrittenDirectlyAndStaysAFifo) {
    temp_dir dir;
    const std::string fifo = dir.file("pipe.dsk");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A reader, so that opening the FIFO for writing does not wait; what arrives is not read.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const std::string src = quote(integrity::sample_source());
    // LibDsk seeks in its image, which a FIFO refuses, as it always did.
    const auto r = quarneld(src + " " + quote(fifo));
    const auto raw = quarneld("-otype raw " + src + " " + quote(fifo));
    close(reader);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Cannot close " + fifo + ": " + std::strerror(ESPIPE) + "\n");
    EXPECT_EQ(raw.status, 1);
    EXPECT_EQ(raw.err, "Can't create " + fifo + ": " + std::strerror(ESPIPE) + "\n");
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(folder_names(dir.path().string()), std::set<std::string>{"pipe.dsk"});
}

TEST_F(Replace, MissingFolderGivesTheMessageItAlwaysGave) {
    temp_dir dir;
    const auto r =
        quarneld(quote(integrity::sample_source()) + " nodir/x.dsk", dir.path().string());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("Can't create nodir/x.dsk: ") + std::strerror(ENOENT) + "\n");
    EXPECT_TRUE(folder_names(dir.path().string()).empty());
}

// As an ordinary user (root ignores permissions): where no temporary file can be made, or
// the rename would not be allowed, the output is written in place as it always was; a file
// the user may not write is refused, not replaced.
TEST_F(Replace, OrdinaryUserWhereNoRenameIsPossible) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv to run the program as another user";
    }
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
