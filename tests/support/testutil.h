// SPDX-License-Identifier: GPL-3.0-or-later
// Small helpers shared by the tests: a temporary folder, file bytes, running a command,
// and the paths of the programs under test.
#pragma once

#include <cstdint>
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
    int status = -1; // exit status, or -1 when the command did not exit normally
    std::string out; // standard output
    std::string err; // standard error
};

// Runs a shell command in `cwd` (the current folder when empty), capturing both streams.
run_result run(const std::string& command, const std::string& cwd = "");

// Single-quoted for the shell.
std::string quote(const std::string& s);

// For a run of the program that is to meet a crash signal: in a sanitizer build the
// sanitizer's own crash handlers stay out of the way (so that the program's own handling is
// what is tested), and a report of the sanitizer's ends in SIGABRT, which the program then
// handles, after the report. Ignored by a build without sanitizers.
inline constexpr const char* crash_asan_options =
    "ASAN_OPTIONS=detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
    "handle_abort=0:abort_on_error=1";

// The quarneld binary, the mksrcdisc tool, our diskdefs file.
std::string quarneld_bin();
std::string mksrcdisc_bin();
std::string diskdefs_path();

// Runs the converter in-process with these arguments (the program name is added);
// standard output and error are captured.
run_result run_main(const std::vector<std::string>& args);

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
