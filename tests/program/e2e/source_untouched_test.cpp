// SPDX-License-Identifier: GPL-3.0-or-later
// The source is never written, whatever LibDsk's driver does with the image it opened: an
// LDBS copy of the sample made by dsktrans (LibDsk's LDBS driver rewrites its directory when
// the image is closed) keeps its bytes and its modification time through --list and through
// a conversion, and strace shows that the program opens it only for reading while the
// driver's write goes elsewhere. A read-only source run by its owner, an ordinary user,
// converts as any other, and one its owner may not read says so. A source too large to copy
// into memory is copied into a file that has no name.

#include "listing_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using program::peer_dir;
using testutil::quote;
namespace fs = std::filesystem;

const std::string quarneld = quote(testutil::quarneld_bin());
const std::string timeout = "timeout 60 ";

// The bundled sample copied by dsktrans into an image of that type, in the folder.
void write_dsktrans(const peer_dir& at, const char* type, const std::string& name) {
    ASSERT_FALSE(listing::dsktrans_sample(at, type, name).empty());
}

// Sets the file's times far in the past, so that any write shows in its modification time.
constexpr time_t long_ago = 1000000000;
void age(const std::string& path) {
    const timespec t[2] = {{long_ago, 0}, {long_ago, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

struct stat stat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

// The sample's files as cpmls sees them on a default output disc.
std::map<std::string, uint32_t> sample_files(const peer_dir& at) {
    const testutil::run_result r = at.run(quarneld + " " + quote(listing::sample_disc()) + " " +
                                          quote(at.file("reference.dsk")));
    EXPECT_EQ(r.status, 0) << r.err;
    return listing::cpmls_sizes(at, at.file("reference.dsk"), "quarneld-default");
}

TEST(SourceUntouched, LdbsSourceKeepsItsBytesAndTime) {
    peer_dir at;
    write_dsktrans(at, "ldbs", "s.ldbs");
    const std::vector<uint8_t> before = testutil::read_file(at.file("s.ldbs"));
    const auto expected = sample_files(at);
    ASSERT_EQ(expected.size(), 5u);
    for (const char* run : {"--list s.ldbs", "s.ldbs out.dsk", "-itype ldbs s.ldbs out2.dsk"}) {
        SCOPED_TRACE(run);
        age(at.file("s.ldbs"));
        const testutil::run_result r = at.run(timeout + quarneld + " " + run);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(stat_of(at.file("s.ldbs")).st_mtim.tv_sec, long_ago);
        EXPECT_TRUE(testutil::read_file(at.file("s.ldbs")) == before);
    }
    EXPECT_EQ(listing::cpmls_sizes(at, at.file("out.dsk"), "quarneld-default"), expected);
    EXPECT_EQ(listing::cpmls_sizes(at, at.file("out2.dsk"), "quarneld-default"), expected);

    // Without the program in between, LibDsk alone writes the same file when it closes it:
    // dskid only opens and closes the image.
    age(at.file("s.ldbs"));
    ASSERT_EQ(at.run("dskid s.ldbs").status, 0);
    EXPECT_NE(stat_of(at.file("s.ldbs")).st_mtim.tv_sec, long_ago);
}

// Every system call that names the source opens it for reading only, and LibDsk's write of
// its LDBS directory (seen in the trace, so that the check could fail) goes to the copy.
TEST(SourceUntouched, StraceShowsTheSourceOpenedForReadingOnly) {
    if (testutil::run("strace -o /dev/null true").status != 0) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    // LeakSanitizer cannot work in a traced process (the sanitizer build); the other tests
    // look for leaks.
    const std::string no_leak_check = testutil::no_leak_check;
    peer_dir at;
    write_dsktrans(at, "ldbs", "s.ldbs");
    const std::regex names_source(R"re("s\.ldbs")re");
    const std::regex read_only_open(
        R"re(^\d+ +openat\(AT_FDCWD, "s\.ldbs", O_RDONLY[|A-Z_]* *\) = )re");
    const std::regex looks_only(R"re(^\d+ +(execve|(new)?f?stat(at|x)?)\()re");
    const std::regex ldbs_directory_write(R"re(^\d+ +write\(\d+, "LDB\\1DIR)re");
    for (const char* run : {"--list s.ldbs", "s.ldbs out.dsk"}) {
        SCOPED_TRACE(run);
        const testutil::run_result r = at.run(
            no_leak_check + timeout + "strace -f -qq -s 16 -o trace.txt " + quarneld + " " + run);
        ASSERT_EQ(r.status, 0) << r.err;
        int opens = 0;
        int directory_writes = 0;
        const std::vector<uint8_t> trace = testutil::read_file(at.file("trace.txt"));
        for (const std::string& line :
             testutil::lines_of(std::string(trace.begin(), trace.end()))) {
            if (std::regex_search(line, ldbs_directory_write)) {
                ++directory_writes;
            }
            if (!std::regex_search(line, names_source)) {
                continue;
            }
            if (line.find("openat(") != std::string::npos) {
                EXPECT_TRUE(std::regex_search(line, read_only_open)) << line;
                ++opens;
            } else {
                // Besides, only the program's own start and looks at the file (stat).
                EXPECT_TRUE(std::regex_search(line, looks_only)) << line;
            }
        }
        EXPECT_GE(opens, 1);
        EXPECT_GE(directory_writes, 1);
    }
}

// An ordinary user of its own, removed again when the test ends.
class scratch_user {
  public:
    scratch_user() : name_("qsrc" + std::to_string(getpid())) {
        ok_ = testutil::run("useradd --no-create-home --user-group --shell /usr/sbin/nologin " +
                            name_)
                  .status == 0;
        if (ok_) {
            uid_ = std::stoi(testutil::run("id -u " + name_).out);
            gid_ = std::stoi(testutil::run("id -g " + name_).out);
        }
    }
    ~scratch_user() {
        if (ok_) {
            testutil::run("userdel " + name_);
        }
    }
    scratch_user(const scratch_user&) = delete;
    scratch_user& operator=(const scratch_user&) = delete;

    bool ok() const { return ok_; }
    uid_t uid() const { return static_cast<uid_t>(uid_); }
    gid_t gid() const { return static_cast<gid_t>(gid_); }
    // A command run as this user.
    std::string as(const std::string& command) const {
        return "setpriv --reuid=" + std::to_string(uid_) + " --regid=" + std::to_string(gid_) +
               " --clear-groups " + command;
    }

  private:
    std::string name_;
    bool ok_ = false;
    int uid_ = -1;
    int gid_ = -1;
};

TEST(SourceUntouched, ReadOnlySourceOfAnOrdinaryUserConverts) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv to run the program as another user";
    }
    scratch_user user;
    if (!user.ok()) {
        GTEST_SKIP() << "useradd cannot add a user here";
    }
    if (testutil::run(user.as("test -x " + quarneld)).status != 0) {
        GTEST_SKIP() << "an ordinary user cannot reach the program here";
    }
    peer_dir at;
    ASSERT_EQ(chmod(at.path().c_str(), 0755), 0);
    const auto expected = sample_files(at);
    ASSERT_EQ(expected.size(), 5u);
    const std::string home = at.file("user");
    fs::create_directory(home);
    ASSERT_EQ(chown(home.c_str(), user.uid(), user.gid()), 0);
    fs::copy_file(listing::sample_disc(), home + "/s.dsk");
    write_dsktrans(at, "ldbs", home + "/s.ldbs");
    for (const char* name : {"s.dsk", "s.ldbs"}) {
        SCOPED_TRACE(name);
        const std::string src = home + "/" + name;
        ASSERT_EQ(chown(src.c_str(), user.uid(), user.gid()), 0);
        ASSERT_EQ(chmod(src.c_str(), 0444), 0);
        age(src);
        const std::vector<uint8_t> before = testutil::read_file(src);
        const std::string out = home + "/out-" + name + ".dsk";

        const testutil::run_result list =
            testutil::run(user.as(timeout + quarneld + " --list " + quote(src)));
        EXPECT_EQ(list.status, 0) << list.err;
        EXPECT_EQ(list.err, "");
        const testutil::run_result conv =
            testutil::run(user.as(timeout + quarneld + " " + quote(src) + " " + quote(out)));
        EXPECT_EQ(conv.status, 0) << conv.err;
        EXPECT_EQ(conv.err, "");
        EXPECT_EQ(listing::cpmls_sizes(at, out, "quarneld-default"), expected);
        EXPECT_EQ(stat_of(out).st_uid, user.uid());

        const struct stat after = stat_of(src);
        EXPECT_EQ(after.st_mode & 07777, 0444u);
        EXPECT_EQ(after.st_mtim.tv_sec, long_ago);
        EXPECT_TRUE(testutil::read_file(src) == before);
    }

    // A source its owner may not read says so, as the system puts it.
    const std::string unreadable = home + "/s.dsk";
    ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
    const std::string out = home + "/none.dsk";
    const testutil::run_result r =
        testutil::run(user.as(timeout + quarneld + " " + quote(unreadable) + " " + quote(out)));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Can't open " + unreadable + ": " + std::strerror(EACCES) + "\n");
    EXPECT_FALSE(fs::exists(out));
}

// A tmpfs of that size mounted for one test, unmounted after it.
class small_tmpfs {
  public:
    small_tmpfs(const std::string& at, const char* size) : at_(at) {
        const std::string options = std::string("size=") + size + ",mode=0755";
        mounted_ = mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    ~small_tmpfs() {
        if (mounted_ && umount(at_.c_str()) != 0) {
            umount2(at_.c_str(), MNT_DETACH);
        }
    }
    small_tmpfs(const small_tmpfs&) = delete;
    small_tmpfs& operator=(const small_tmpfs&) = delete;
    bool mounted() const { return mounted_; }

  private:
    std::string at_;
    bool mounted_ = false;
};

// A source of more than 16 MiB of data is copied into a file in TMPDIR rather than into
// memory: the run converts it and leaves nothing there; where the copy cannot be made (no
// such folder, a full file system), the run says why and stops before the output.
TEST(SourceUntouched, LargeSourceIsCopiedIntoAFileWithNoName) {
    peer_dir at;
    write_dsktrans(at, "raw", "s.raw");
    std::vector<uint8_t> big = testutil::read_file(at.file("s.raw"));
    ASSERT_EQ(big.size(), 163840u);
    const std::vector<uint8_t> rest = srcfixture::pattern(17 * 1024 * 1024, 9);
    big.insert(big.end(), rest.begin(), rest.end());
    testutil::write_file(at.file("big.raw"), big);
    const std::string size_warning = "Warning: big.raw holds " + std::to_string(big.size()) +
                                     " bytes; a source disc image holds 163840.\n";
    const auto expected = sample_files(at);
    ASSERT_EQ(expected.size(), 5u);

    fs::create_directory(at.file("tmp"));
    const std::string tmp_env = "TMPDIR=" + quote(at.file("tmp")) + " ";
    const testutil::run_result list =
        at.run(tmp_env + timeout + quarneld + " --list -itype raw big.raw");
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.err, size_warning);
    const testutil::run_result conv =
        at.run(tmp_env + timeout + quarneld + " -itype raw big.raw out.dsk");
    EXPECT_EQ(conv.status, 0) << conv.err;
    EXPECT_EQ(conv.err, size_warning);
    EXPECT_EQ(listing::cpmls_sizes(at, at.file("out.dsk"), "quarneld-default"), expected);
    EXPECT_TRUE(fs::is_empty(at.file("tmp")));
    EXPECT_TRUE(testutil::read_file(at.file("big.raw")) == big);

    const testutil::run_result missing = at.run("TMPDIR=" + quote(at.file("no-such-folder")) + " " +
                                                timeout + quarneld + " big.raw out2.dsk");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Can't open big.raw: Cannot make a private copy in " +
                               at.file("no-such-folder") + ": " + std::strerror(ENOENT) + "\n");
    EXPECT_FALSE(fs::exists(at.file("out2.dsk")));

    fs::create_directory(at.file("small"));
    const small_tmpfs small(at.file("small"), "1m");
    if (!small.mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    const testutil::run_result full = at.run("TMPDIR=" + quote(at.file("small")) + " " + timeout +
                                             quarneld + " big.raw out3.dsk");
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "Can't open big.raw: Cannot make a private copy in " + at.file("small") +
                            ": " + std::strerror(ENOSPC) + "\n");
    EXPECT_FALSE(fs::exists(at.file("out3.dsk")));
    EXPECT_TRUE(fs::is_empty(at.file("small")));
}

} // namespace
