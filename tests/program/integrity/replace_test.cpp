// SPDX-License-Identifier: GPL-3.0-or-later
// How the output path is replaced: while a run writes, the path still holds the old image,
// LibDsk writes a memory file and the temporary file beside the output has no name; symbolic
// links stay links and their targets get the image; the old file's mode (and owner) go to the
// new one, a new file gets 0666 less the umask; an output moved while it was written is not
// replaced; devices get the image written to them, FIFOs are refused, dangling links are
// written through and missing folders refused with the messages they always gave; and no run
// leaves a signal disposition changed.
#include "dskfault.h"
#include "integrity_support.h"
#include "run_main.h"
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

// The output's folder, by who else may write it: in every one the temporary file beside the
// output has no name while it is written.
struct folder_case {
    const char* what;
    mode_t mode;
};
const folder_case folder_cases[] = {
    {"own folder", 0700},
    {"own folder others may read", 0755},
    {"sticky folder everyone may write", 01777},
    {"folder the group may write", 0775},
    {"folder everyone may write", 0777},
};

// The files this process holds open, as /proc/self/fd names them, with their status.
struct held_file {
    std::string target;
    struct stat st {};
};
std::vector<held_file> held_files() {
    std::vector<held_file> held;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(e.path(), ec);
        held_file h;
        if (!ec && stat(e.path().c_str(), &h.st) == 0) {
            h.target = target.string();
            held.push_back(h);
        }
    }
    return held;
}

// The unnamed temporary files (O_TMPFILE) this process holds in `folder`, and its memory
// files of that name.
std::vector<held_file> unnamed_in(const std::string& folder) {
    std::vector<held_file> found;
    for (const held_file& h : held_files()) {
        if (h.target.rfind(folder + "/#", 0) == 0 &&
            h.target.find("(deleted)") != std::string::npos) {
            found.push_back(h);
        }
    }
    return found;
}
std::size_t memory_files(const std::string& name) {
    std::size_t n = 0;
    for (const held_file& h : held_files()) {
        n += h.target.rfind("/memfd:" + name, 0) == 0 ? 1 : 0;
    }
    return n;
}

TEST_F(Replace, WhileWritingThePathHoldsTheOldImageAndTheNewOneHasNoName) {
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
            EXPECT_EQ(folder_names(dir.path().string()), std::set<std::string>{"out.dsk"});
            // LibDsk writes a memory file; the temporary file beside the output waits for the
            // finished image, with no name and private to its owner.
            EXPECT_EQ(memory_files("quarneld-image"), 1u);
            const std::vector<held_file> temp = unnamed_in(dir.path().string());
            ASSERT_EQ(temp.size(), 1u);
            EXPECT_EQ(temp[0].st.st_size, 0);
            EXPECT_EQ(temp[0].st.st_mode & 07777, 0600u);
        });
        const auto r = convert(out);
        EXPECT_TRUE(checked);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(read_file(out) == reference_);
        EXPECT_NE(stat_of(out).st_ino, old_inode) << "the image was written in place";
        EXPECT_EQ(folder_names(dir.path().string()), std::set<std::string>{"out.dsk"});
        EXPECT_EQ(memory_files("quarneld-image"), 0u);
        EXPECT_TRUE(unnamed_in(dir.path().string()).empty());
    }
}

// The identity rule: the file that was opened and checked is the file replaced. Whatever
// lies under the output's name at the end instead (a folder, another regular file, a link to
// another file) is left as it is, and the run says why.
TEST_F(Replace, OutputMovedWhileItWasWrittenIsNotReplaced) {
    struct moved_case {
        const char* what;
        void (*move)(const std::string& out, const std::string& victim);
    };
    const moved_case cases[] = {
        {"a folder",
         [](const std::string& out, const std::string&) {
             fs::remove(out);
             fs::create_directory(out);
         }},
        {"another regular file",
         [](const std::string& out, const std::string& victim) {
             fs::copy_file(victim, out + ".new");
             fs::rename(out + ".new", out);
         }},
        {"a link to another file",
         [](const std::string& out, const std::string& victim) {
             fs::create_symlink(victim, out + ".link");
             fs::rename(out + ".link", out);
         }},
    };
    const std::vector<uint8_t> victim_bytes(1000, 0x42);
    for (const moved_case& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        const std::string out = dir.file("out.dsk");
        const std::string victim = dir.file("victim");
        testutil::write_file(out, old_image_);
        write_file_mode(victim, victim_bytes, 0600);
        dskfault::reset();
        dskfault::before_nth(call::close, output_close, [&] { c.move(out, victim); });
        const auto r = convert(out);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Cannot close " + out + ": The output was moved while it was written.\n");
        EXPECT_TRUE(read_file(victim) == victim_bytes);
        EXPECT_EQ(stat_of(victim).st_mode & 07777, 0600u);
        if (!fs::is_directory(out)) {
            EXPECT_TRUE(read_file(out) == victim_bytes);
        }
        const std::set<std::string> left = folder_names(dir.path().string());
        EXPECT_EQ(left, (std::set<std::string>{"out.dsk", "victim"}));
    }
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
            EXPECT_EQ(folder_names(b), std::set<std::string>{"target.dsk"});
            EXPECT_EQ(unnamed_in(b).size(), 1u);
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

// A link to a file that does not exist yet is followed as any program writing through it
// would follow it: the file it names is made.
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
    // The owner is set before the mode, since changing it clears set-id bits: a set-id file
    // of another owner keeps them.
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

// The run's handler is installed only while it reads the source (the crash signals) or has a
// name to clean up (every ending signal), only over a signal at its default action, and every
// disposition is put back as it was: a handler, an ignored signal, the default; so is the
// alternate signal stack.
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
        // Mid-run: the crash message armed for the crash signals at their default action;
        // the other signals left as they were (the image and the temporary file have no
        // names to clean up), the handler of SIGINT and the ignored SIGHUP among them.
        // (A sanitizer build starts with handlers of its own for some crash signals: those
        // are kept too.)
        dskfault::before_nth(call::alform, 1, [&] {
            for (const integrity::disposition& d : before) {
                struct sigaction now {};
                sigaction(d.sig, nullptr, &now);
                const bool crash = d.sig == SIGSEGV || d.sig == SIGBUS || d.sig == SIGFPE ||
                                   d.sig == SIGILL || d.sig == SIGABRT;
                if (crash && d.handler == SIG_DFL) {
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

// The umask is the new file's (0666 less it), never the temporary file's: the image waiting
// to replace the output is the owner's alone (0600), whatever the umask.
TEST_F(Replace, TemporaryFileIsWritableByItsOwnerWhateverTheUmask) {
    for (const mode_t mask : {0222u, 0277u, 0777u}) {
        SCOPED_TRACE(mask);
        temp_dir dir;
        const std::string out = dir.file("out.dsk");
        const fixed_umask m(mask);
        dskfault::reset();
        dskfault::before_nth(call::close, output_close, [&] {
            const std::vector<held_file> temp = unnamed_in(dir.path().string());
            ASSERT_EQ(temp.size(), 1u);
            EXPECT_EQ(temp[0].st.st_mode & 07777, 0600u);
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
        // The image is built in private: the device meets its first write at the end.
        const auto raw = quarneld("-otype raw " + src + " " + quote(out));
        EXPECT_EQ(raw.status, 1);
        EXPECT_EQ(raw.err, "Cannot close " + out + ": " + std::strerror(ENOSPC) + "\n");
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
// anything is written (unchecked, they report success on /dev/full). Other types are written
// to a device.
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

// Every limit on descriptors (`ulimit -n`), from too few to open the source to enough for
// everything: the run succeeds with the whole new image, or fails with a message and leaves
// the old image; nothing is left beside it. Somewhere in between no temporary file can be
// made and the image is written in place.
TEST_F(Replace, EveryDescriptorLimitLeavesTheOldImageOrTheNewOne) {
    temp_dir dir;
    const std::string out = dir.file("out.dsk");
    int succeeded = 0;
    for (int limit = 4; limit <= 16; ++limit) {
        SCOPED_TRACE("ulimit -n " + std::to_string(limit));
        // Below what the program needs to start at all (its libraries), there is no run.
        if (testutil::run("ulimit -n " + std::to_string(limit) + " && " +
                          quote(testutil::quarneld_bin()) + " --version")
                .status != 0) {
            continue;
        }
        testutil::write_file(out, old_image_);
        const auto r = testutil::run("ulimit -n " + std::to_string(limit) +
                                         " && SOURCE_DATE_EPOCH=" + integrity::new_epoch + " " +
                                         quote(testutil::quarneld_bin()) + " " +
                                         quote(integrity::sample_source()) + " out.dsk",
                                     dir.path().string());
        if (r.status == 0) {
            EXPECT_TRUE(read_file(out) == reference_);
            ++succeeded;
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err.rfind("Can", 0), 0u) << r.err;
            EXPECT_TRUE(read_file(out) == old_image_) << r.err;
        }
        EXPECT_EQ(folder_names(dir.path().string()), std::set<std::string>{"out.dsk"});
    }
    EXPECT_GT(succeeded, 0);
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
