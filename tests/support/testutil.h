// SPDX-License-Identifier: GPL-3.0-or-later
// Small helpers shared by the tests: a temporary folder, file bytes, running a command,
// and the paths of the programs under test.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace testutil {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it.
class temp_dir {
  public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const fs::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

  private:
    fs::path path_;
};

std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& data);

struct run_result {
    int status = -1;        // exit status, or -1 when the command did not exit normally
    std::string out;        // standard output
    std::string err;        // standard error
    bool timed_out = false; // the command was still running at its time limit, and was killed
};

// No command a test runs takes more than seconds; the limit only stops one that hangs (a
// program blocked on a FIFO, a device or a pipe) long before the test's own timeout.
inline constexpr std::chrono::seconds run_limit{120};

// Runs a shell command in `cwd` (the current folder when empty), capturing both streams, with
// standard input from /dev/null. The shell runs as the leader of a process group of its own;
// when it has not ended after `limit`, the whole group is killed with SIGKILL, the result is
// marked timed out and a line saying so is added to `err`.
run_result run(const std::string& command, const std::string& cwd = "",
               std::chrono::seconds limit = run_limit);

// Whether this build runs under AddressSanitizer (GCC says so by a macro, clang by a feature).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool sanitized_build = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool sanitized_build = true;
#else
inline constexpr bool sanitized_build = false;
#endif
#else
inline constexpr bool sanitized_build = false;
#endif

// Single-quoted for the shell.
std::string quote(const std::string& s);

// The moment of every reproducible run and stamp of the tests: 14 November 2023 22:13:20 UTC,
// as a time and as SOURCE_DATE_EPOCH's text.
inline constexpr std::time_t fixed_epoch = 1700000000;
inline constexpr const char* fixed_epoch_text = "1700000000";

// The settings, ready to go before a command, under which a sanitizer build leaves out of its
// leak report the losses of LibDsk's own named in the suppressions file `suppressions`.
std::string libdsk_leaks_env(const std::string& suppressions);

// No run of the program takes more than seconds, even in a sanitizer build; the limit only
// stops one that hangs.
inline constexpr std::chrono::seconds program_limit{60};

// Whether a run of the program gets SOURCE_DATE_EPOCH at the fixed moment.
enum class epoch { fixed, inherited };

// The real program, with `args` as the shell is to read them (quoted where needed), in `cwd`
// (the current folder when empty) and under program_limit: SOURCE_DATE_EPOCH at the fixed
// moment unless told otherwise, then the settings `env` ("NAME=VALUE ...", which may set
// SOURCE_DATE_EPOCH again), then the program.
run_result run_quarneld(const std::string& args, const std::string& env = "",
                        const std::string& cwd = "", epoch when = epoch::fixed);

// For a run of the program that is to meet a crash signal: in a sanitizer build the
// sanitizer's own crash handlers stay out of the way (so that the program's own handling is
// what is tested), and a report of the sanitizer's ends in SIGABRT, which the program then
// handles, after the report. Ignored by a build without sanitizers.
inline constexpr const char* crash_asan_options =
    "ASAN_OPTIONS=detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
    "handle_abort=0:abort_on_error=1";

// For a run whose leaks a sanitizer build is not to look for (one that LeakSanitizer cannot
// follow, or that ends through a path where LibDsk keeps memory).
inline constexpr const char* no_leak_check = "ASAN_OPTIONS=detect_leaks=0 ";

// The quarneld binary, the mksrcdisc tool, our diskdefs file, the cpmtools definitions of the
// source disc's two layouts (quarneld-src-default, quarneld-src-cpm) and LibDsk's format of
// the source disc (a .libdskrc naming quarneld-source).
std::string quarneld_bin();
std::string mksrcdisc_bin();
std::string diskdefs_path();
std::string source_diskdefs_path();
std::string source_libdskrc_path();

// An environment variable changed for one test and put back as it was when it goes.
class env_override {
  public:
    explicit env_override(const char* name);
    ~env_override();
    env_override(const env_override&) = delete;
    env_override& operator=(const env_override&) = delete;
    void set(const std::string& value);

  private:
    const char* name_;
    std::string saved_;
    bool had_ = false;
};

// A raw image of the output (dsktrans -otype raw), for mtools and byte checks.
std::string to_raw(const std::string& image, const temp_dir& dir);

// The lines of a text, without their line feeds.
std::vector<std::string> lines_of(const std::string& text);

// What fsck.fat -n says about a raw image, with the one known complaint about DOS 3.3 boot
// records taken out (see the .cpp file). `root_label` is the volume label the root directory
// holds, empty for none.
struct fat_check {
    std::vector<std::string> findings; // everything else it said
    int files = -1;                    // from its summary line
    int clusters_used = -1;
    int clusters = -1;
};
fat_check fsck_fat(const std::string& raw, const std::string& root_label);

} // namespace testutil
