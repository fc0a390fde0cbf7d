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
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using dskfault::call;
using integrity::folder_names;
using integrity::is_link;
using integrity::stat_of;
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

// The output's folder, by who else may rename what lies in it: where nobody may but this
// user (and root), the temporary file lies beside the output; where others may, it lies in a
// private folder beside the output, under the output's own name.
struct folder_case {
    const char* what;
    mode_t mode;
    bool private_folder;
};
const folder_case folder_cases[] = {
    {"own folder", 0700, false},
    {"own folder others may read", 0755, false},
    {"sticky folder everyone may write", 01777, false},
    {"folder the group may write", 0775, true},
    {"folder everyone may write", 0777, true},
};

// The temporary file a run is writing in `dir` beside `name` (empty when there is none), and
// whether it lies in a private folder of mode 0700 that holds nothing else.
struct temp_file {
    std::string path;
    bool in_private_folder = false;
};
temp_file find_temp_file(const temp_dir& dir, const std::string& name) {
    temp_file t;
    for (const std::string& n : folder_names(dir.path().string())) {
        if (n == name || n.rfind("." + name + ".", 0) != 0) {
            continue;
        }
        const std::string p = dir.file(n);
        const struct stat st = stat_of(p);
        if (S_ISDIR(st.st_mode)) {
            t.in_private_folder =
                (st.st_mode & 07777) == 0700 && folder_names(p) == std::set<std::string>{name};
            t.path = p + "/" + name;
        } else {
            t.path = p;
        }
    }
    return t;
}

TEST_F(Replace, WhileWritingThePathHoldsTheOldImageAndTheNewOneGrowsBesideIt) {
    for (const folder_case& c : folder_cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), c.mode), 0);
        const std::string out = dir.file("out.dsk");
        testutil::write_file(out, old_image_);
        const ino_t old_inode = stat_of(out).st_ino;

        bool checked = false;
        dskfault::reset();
        dskfault::before_nth(call::close, output_close, [&] {
            checked = true;
            EXPECT_TRUE(read_file(out) == old_image_) << "the old image was touched mid-run";
            EXPECT_EQ(folder_names(dir.path().string()).size(), 2u);
            const temp_file t = find_temp_file(dir, "out.dsk");
            ASSERT_FALSE(t.path.empty());
            EXPECT_EQ(t.in_private_folder, c.private_folder);
            const struct stat st = stat_of(t.path);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0600u) << "the half-made image is private until whole";
            struct sigaction sa {};
            sigaction(SIGTERM, nullptr, &sa);
            EXPECT_NE(sa.sa_handler, SIG_DFL)
                << "no clean-up armed while the temporary file exists";
        });
        const auto r = convert(out);
        EXPECT_TRUE(checked);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(read_file(out) == reference_);
        EXPECT_NE(stat_of(out).st_ino, old_inode) << "the image was written in place";
        EXPECT_EQ(folder_names(dir.path().string()), std::set<std::string>{"out.dsk"});
    }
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

// The owner is given before the mode: changing a file's owner clears its set-user-ID and
// set-group-ID bits, so a file of mode 6755 keeps them only in that order.
TEST_F(Replace, ExistingFileKeepsItsOwnerWhenRootReplacesIt) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "changing a file's owner needs root";
    }
    for (const mode_t mode : {0640u, 06755u, 02750u}) {
        SCOPED_TRACE(mode);
        temp_dir dir;
        const std::string out = dir.file("out.dsk");
        testutil::write_file(out, old_image_);
        ASSERT_EQ(chown(out.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod(out.c_str(), mode), 0);
        ASSERT_EQ(stat_of(out).st_mode & 07777, mode);
        const ino_t old_inode = stat_of(out).st_ino;
        const auto r = convert(out);
        EXPECT_EQ(r.status, 0);
        const struct stat st = stat_of(out);
        EXPECT_NE(st.st_ino, old_inode);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_TRUE(read_file(out) == reference_);
    }
}

// ---------------------------------------------------------------------------------------
// Signal dispositions

void test_handler(int) {}

// The run's own clean-up is installed only while it has a temporary file, only over a signal
// at its default action (one that would end the process), and every disposition is put back
// as it was: a handler, an ignored signal, the default; so is the alternate signal stack.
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
    stack_t stack_before{};
    sigaltstack(nullptr, &stack_before);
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
        // Mid-run: the clean-up armed for the signals at their default action, the handler
        // of SIGINT and the ignored SIGHUP left alone.
        bool temporary = *c.out == '\0';
        // (A sanitizer build starts with handlers of its own for some crash signals: those
        // are kept too.)
        dskfault::before_nth(call::alform, 1, [&] {
            for (const integrity::disposition& d : before) {
                struct sigaction now {};
                sigaction(d.sig, nullptr, &now);
                if (temporary && d.handler == SIG_DFL) {
                    EXPECT_NE(now.sa_handler, SIG_DFL) << sigabbrev_np(d.sig);
                } else {
                    EXPECT_EQ(now.sa_handler, d.handler) << sigabbrev_np(d.sig);
                }
            }
            EXPECT_EQ(before[1].sig, SIGINT);
            EXPECT_EQ(before[1].handler, test_handler);
            EXPECT_EQ(before[0].sig, SIGHUP);
            EXPECT_EQ(before[0].handler, SIG_IGN);
        });
        const auto r = convert(out);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(integrity::cleanup_dispositions(), before);
        sigset_t mask_after;
        sigprocmask(SIG_SETMASK, nullptr, &mask_after);
        for (int sig : integrity::ending_signals()) {
            EXPECT_EQ(sigismember(&mask_after, sig), sigismember(&mask_before, sig)) << sig;
        }
        stack_t stack_after{};
        sigaltstack(nullptr, &stack_after);
        EXPECT_EQ(stack_after.ss_sp, stack_before.ss_sp);
        EXPECT_EQ(stack_after.ss_flags, stack_before.ss_flags);
        if (c.status == 1) {
            EXPECT_TRUE(read_file(out) == old_image_);
            EXPECT_EQ(folder_names(dir.path().string()), std::set<std::string>{"out.dsk"});
        }
    }
    sigaction(SIGINT, &saved_int, nullptr);
    sigaction(SIGHUP, &saved_hup, nullptr);
}

// The temporary file's name turned into a symbolic link to another file just before LibDsk
// writes the image out (as only root can here: another user who may rename what lies in the
// output's folder meets a private folder, which they can only move away, as the race test in
// users_test.cpp does): the file the link leads to is not touched, nothing is renamed onto
// the output path, and the run says why.
TEST_F(Replace, TemporaryNameReplacedByALinkReachesNoOtherFile) {
    for (const folder_case& c : folder_cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), c.mode), 0);
        const std::string out = dir.file("out.dsk");
        const std::string victim = dir.file("victim");
        const std::vector<uint8_t> victim_bytes(1000, 0x42);
        testutil::write_file(out, old_image_);
        write_file_mode(victim, victim_bytes, 0600);
        dskfault::reset();
        dskfault::before_nth(call::close, output_close, [&] {
            const temp_file t = find_temp_file(dir, "out.dsk");
            ASSERT_FALSE(t.path.empty());
            const std::string link = t.path + ".link";
            fs::create_symlink(victim, link);
            fs::rename(link, t.path); // the temporary file's name now leads elsewhere
        });
        const auto r = convert(out);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Cannot close " + out + ": The temporary file was replaced by another.\n");
        EXPECT_TRUE(read_file(victim) == victim_bytes);
        EXPECT_TRUE(read_file(out) == old_image_);
        EXPECT_FALSE(is_link(out));
    }
}

// Likewise another regular file moved onto the temporary file's name: the file under the name
// is no longer the one the run wrote, and it never reaches the output path.
TEST_F(Replace, TemporaryNameTakenByAnotherRegularFileReachesNothing) {
    for (const folder_case& c : folder_cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), c.mode), 0);
        const std::string out = dir.file("out.dsk");
        const std::string other = dir.file("other");
        const std::vector<uint8_t> other_bytes(1000, 0x42);
        testutil::write_file(out, old_image_);
        dskfault::reset();
        dskfault::before_nth(call::close, output_close, [&] {
            const temp_file t = find_temp_file(dir, "out.dsk");
            ASSERT_FALSE(t.path.empty());
            write_file_mode(other, other_bytes, 0600);
            fs::rename(other, t.path); // the temporary file's name now holds another file
        });
        const auto r = convert(out);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Cannot close " + out + ": The temporary file was replaced by another.\n");
        EXPECT_TRUE(read_file(out) == old_image_);
        EXPECT_FALSE(is_link(out));
    }
}

// The umask is the new file's (0666 less it), never the temporary file's: LibDsk can always
// write the file it made, and the half-made image is the owner's alone.
TEST_F(Replace, TemporaryFileIsWritableByItsOwnerWhateverTheUmask) {
    for (const mode_t mask : {0222u, 0277u, 0777u}) {
        SCOPED_TRACE(mask);
        temp_dir dir;
        const std::string out = dir.file("out.dsk");
        const fixed_umask m(mask);
        dskfault::reset();
        dskfault::before_nth(call::close, output_close, [&] {
            const temp_file t = find_temp_file(dir, "out.dsk");
            ASSERT_FALSE(t.path.empty());
            EXPECT_EQ(stat_of(t.path).st_mode & 07777, 0600u);
        });
        const auto r = convert(out);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(out) == reference_);
        EXPECT_EQ(stat_of(out).st_mode & 07777, 0666u & ~mask);
    }
}

// ---------------------------------------------------------------------------------------
// Outputs written directly, through the real program (LibDsk leaks on these error paths,
// which a sanitizer build must not count against the program).

testutil::run_result quarneld(const std::string& args, const std::string& cwd = "") {
    return testutil::run_quarneld(args, testutil::libdsk_leaks_env(LIBDSK_LEAK_SUPPRESSIONS), cwd);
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

// LibDsk seeks in its image and opens it a second time at the close, after a reader has
// gone: a FIFO (directly or through a link) or a socket is refused before LibDsk is asked,
// and a reader waiting on the FIFO gets nothing. Bounded: a run that hangs fails the test.
TEST_F(Replace, FifoOrSocketIsRefusedBeforeLibDskIsAsked) {
    temp_dir dir;
    const std::string fifo = dir.file("pipe.dsk");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string fifo_link = dir.file("pipe-link.dsk");
    fs::create_symlink(fifo, fifo_link);
    const std::string sock = dir.file("sock.dsk");
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    ASSERT_EQ(bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    const std::string src = quote(integrity::sample_source());
    // A reader, as `cat pipe.dsk > got &` would be.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const std::string refusal = ": Output is a FIFO or socket; LibDsk needs a file it can seek.\n";
    for (const std::string& out : {fifo, fifo_link, sock}) {
        for (const char* opts : {"", "-otype raw ", "-otype tele ", "-ocomp sq "}) {
            SCOPED_TRACE(out + " " + opts);
            const auto r = quarneld(opts + src + " " + quote(out));
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "Can't create " + out + refusal);
        }
    }
    char byte = 0;
    EXPECT_LE(read(reader, &byte, 1), 0) << "the reader got bytes";
    close(reader);
    close(s);
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_socket(sock));
    EXPECT_EQ(folder_names(dir.path().string()),
              (std::set<std::string>{"pipe.dsk", "pipe-link.dsk", "sock.dsk"}));
}

// The writers whose image must be read back cannot be checked on a device: refused before
// anything is written, where they used to report success on /dev/full. Other types are
// written to a device as before.
TEST_F(Replace, UncheckedWriterOntoADeviceIsRefused) {
    const std::string src = quote(integrity::sample_source());
    for (const char* opts :
         {"-otype tele ", "-ocomp sq ", "-otype raw -ocomp sq ", "-720 -otype nanowasp "}) {
        for (const char* dev : {"/dev/full", "/dev/null"}) {
            SCOPED_TRACE(std::string(opts) + dev);
            const auto r = quarneld(opts + src + " " + dev);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, std::string("Can't create ") + dev +
                                 ": This output type cannot be checked on a device.\n");
            EXPECT_TRUE(fs::is_character_file(dev));
        }
    }
    const auto r = quarneld(src + " /dev/null");
    EXPECT_EQ(r.status, 0) << r.err;
}

// Types whose LibDsk driver cannot hold the disc: refused before anything is made. rcpmfs
// would take a folder of the user's files as its disc and empty it.
TEST_F(Replace, TypesThatCannotHoldTheDiscAreRefusedBeforeAnythingIsMade) {
    temp_dir dir;
    const std::string keep = dir.file("keep");
    fs::create_directory(keep);
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> files{
        {"a.txt", {'a', '\n'}},
        {"b.bas", std::vector<uint8_t>(300, 'b')},
        {"x.com", std::vector<uint8_t>(5000, 0xC9)},
        {"readme.txt", std::vector<uint8_t>(387, 'r')}};
    for (const auto& [name, bytes] : files) {
        testutil::write_file(keep + "/" + name, bytes);
    }
    const std::string src = quote(integrity::sample_source());
    const std::string refusal = ": LibDsk cannot create images of this type.\n";
    for (const char* size : {"", "-720 "}) {
        const auto r = quarneld(size + std::string("-otype rcpmfs ") + src + " " + quote(keep));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Can't create " + keep + refusal);
        for (const char* type : {"myz80", "simh", "apridisk"}) {
            SCOPED_TRACE(type);
            const std::string out = dir.file(std::string("out.") + type);
            const auto t =
                quarneld(size + std::string("-otype ") + type + " " + src + " " + quote(out));
            EXPECT_EQ(t.status, 1);
            EXPECT_EQ(t.err, "Can't create " + out + refusal);
            EXPECT_FALSE(fs::exists(out));
        }
    }
    EXPECT_EQ(folder_names(keep), (std::set<std::string>{"a.txt", "b.bas", "readme.txt", "x.com"}));
    for (const auto& [name, bytes] : files) {
        EXPECT_TRUE(read_file(keep + "/" + name) == bytes) << name;
    }
    EXPECT_EQ(folder_names(dir.path().string()), std::set<std::string>{"keep"});
}

// nanowasp's fixed geometry holds the 180K discs and not the 720K one: the read-back finds
// which, and the 720K run leaves the output path as it was.
TEST_F(Replace, ImageOfAFixedGeometryThatDoesNotHoldTheDiscIsNotKept) {
    temp_dir dir;
    const std::string out = dir.file("out.img");
    const std::string src = quote(integrity::sample_source());
    testutil::write_file(out, old_image_);
    const auto big = quarneld("-720 -otype nanowasp " + src + " " + quote(out));
    EXPECT_EQ(big.status, 1);
    EXPECT_EQ(big.err, "Cannot close " + out + ": The image does not hold the disc.\n");
    EXPECT_TRUE(read_file(out) == old_image_);
    EXPECT_EQ(folder_names(dir.path().string()), std::set<std::string>{"out.img"});
    for (const char* size : {"", "-180 "}) {
        const auto small =
            quarneld(size + std::string("-otype nanowasp ") + src + " " + quote(out));
        EXPECT_EQ(small.status, 0) << small.err;
        EXPECT_EQ(small.err, "");
        EXPECT_FALSE(read_file(out) == old_image_);
    }
}

// The read-back is a check, not a step the user asked for: LibDsk's opening reports of the
// image it reads back never reach standard output, which ends as the run's last stage left it.
TEST_F(Replace, ReadBackAddsNothingToStandardOutput) {
    temp_dir dir;
    const std::string src = quote(integrity::sample_source());
    for (const char* opts : {"-otype tele ", "-ocomp sq ", "-180 -otype nanowasp "}) {
        SCOPED_TRACE(opts);
        const std::string out = dir.file("out.img");
        const auto r = quarneld(opts + src + " " + quote(out));
        EXPECT_EQ(r.status, 0) << r.err;
        const std::size_t boot = r.out.rfind("Writing boot sector");
        ASSERT_NE(boot, std::string::npos);
        const std::string after = r.out.substr(boot);
        for (const char* report : {"Checking compression", "Parsing", "Loading"}) {
            EXPECT_EQ(after.find(report), std::string::npos) << report << " in: " << after;
        }
        // Those reports are there once, while the source opens.
        EXPECT_EQ(r.out.find("Checking compression: Squeeze"),
                  r.out.rfind("Checking compression: Squeeze"));
    }
}

TEST_F(Replace, MissingFolderGivesTheMessageItAlwaysGave) {
    temp_dir dir;
    const auto r =
        quarneld(quote(integrity::sample_source()) + " nodir/x.dsk", dir.path().string());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("Can't create nodir/x.dsk: ") + std::strerror(ENOENT) + "\n");
    EXPECT_TRUE(folder_names(dir.path().string()).empty());
}

} // namespace
