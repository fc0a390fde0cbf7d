// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target: every input is a source image file of any container type and a command
// line (see container_input.h); the whole program runs on it in-process, with the source
// type detected or named. Whatever the image holds, the run must end with status 0 or 1,
// leave the source file byte for byte as it was and leave nothing else in its folder, and a
// raw output that the run reports as made must be the whole disc.
//
// LibDsk is not instrumented, and some of its drivers fail on hostile images by themselves.
// Such inputs are counted and set aside (kept in $QUARNELD_FUZZ_LIBDSK_DIR when that is set),
// so that the fuzzer goes on looking for faults of the program's own:
//
// - A DSK or EDSK file whose track headers do not fit its tracks is not run at all: LibDsk's
//   loader reads such a file past the end of its own buffers, sometimes into memory that is
//   not there (a crash that depends on where the heap lies, so that libdsk_alone below need
//   not meet it when the run does).
// - LibDsk alone next: the libdsk_alone tool (its own process, under AddressSanitizer) opens
//   the image as the command line asks, reads every sector of the source shape into a buffer
//   big enough for any sector and closes it, with no code of the program's in between. If it
//   dies, reports a memory error, hangs, loses memory, leaves a file behind or changes the
//   source, the program is not run on the input.
// - In the run itself, AddressSanitizer reports LibDsk's copies only through its interceptors,
//   and those reports do not stop the process here (halt_on_error=0; the program's own code
//   is built without recovery, so its errors still stop it). A report in which LibDsk itself
//   copies from or to memory LibDsk allocated (or copies overlapping ranges) is LibDsk's
//   defect: counted, and the run goes on. Any other report (LibDsk writing into a buffer of
//   the program's, for one) fails the input. The report names the allocation nearest to the
//   bad address, so a wild read of LibDsk's next to memory of the program's fails the input
//   too: a false alarm to triage, never a fault let through.
//
// QUARNELD_FUZZ_SHOW_LIBDSK=1 copies libdsk_alone's own reports to standard error;
// QUARNELD_FUZZ_REPORT_DIR keeps the text of the reports made in the run.
#include "container_input.h"
#include "cpcemu_format.h"

#include "driver/driver.h"

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Run with -close_fd_mask=3, which silences the program's progress and messages; a broken
// property is still reported through this copy of standard error, taken before that.
int report_fd = STDERR_FILENO;

[[noreturn]] void broken(const std::string& what) {
    dprintf(report_fd, "broken property: %s\n", what.c_str());
    std::abort();
}

// One folder per fuzzing process for the source and output images (LibDsk works on files),
// named for the process. A process that crashed could not remove its own, so folders of
// processes that are gone are removed when the next one starts.
constexpr std::string_view workdir_prefix = "quarneld-fuzzc-";

fs::path workdir_base() {
    const fs::path shm = "/dev/shm";
    return fs::is_directory(shm) ? shm : fs::temp_directory_path();
}

void remove_stale_workdirs() {
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(workdir_base(), ec)) {
        const std::string name = e.path().filename().string();
        if (!name.starts_with(workdir_prefix)) {
            continue;
        }
        const long pid = std::strtol(name.c_str() + workdir_prefix.size(), nullptr, 10);
        if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            fs::remove_all(e.path(), ec);
        }
    }
}

std::string make_workdir() {
    const fs::path dir = workdir_base() / (std::string(workdir_prefix) + std::to_string(getpid()));
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!fs::create_directory(dir, ec)) {
        std::fprintf(stderr, "cannot make %s: %s\n", dir.c_str(), ec.message().c_str());
        std::abort();
    }
    return dir.string();
}

const std::string& workdir() {
    static const std::string dir = make_workdir();
    return dir;
}

void remove_workdir() {
    std::error_code ec;
    fs::remove_all(workdir(), ec);
    fs::remove(workdir() + ".alone", ec);
}

// The file's bytes, read in one go (a byte-wise stream read is slow under the fuzzer's
// instrumentation).
std::vector<uint8_t> read_bytes(const std::string& path) {
    std::vector<uint8_t> bytes;
    std::error_code ec;
    const auto n = fs::file_size(path, ec);
    if (ec) {
        return bytes;
    }
    bytes.resize(n);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(n));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

bool same_bytes(const std::vector<uint8_t>& a, std::span<const uint8_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

void write_bytes(const std::string& path, std::span<const uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
        broken("cannot write the source image " + path);
    }
}

// Whatever is in the folder besides the source: the output, or anything left behind.
std::vector<std::string> leftovers(const std::string& source) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(workdir(), ec)) {
        if (e.path() != source) {
            names.push_back(e.path().filename().string());
        }
    }
    return names;
}

// ---------------------------------------------------------------------------------------
// Defects of LibDsk's own, by what showed them.

enum class libdsk_defect {
    none,
    cpcemu_header,        // a DSK or EDSK file that LibDsk's loader reads out of bounds
    failed_alone,         // libdsk_alone died of a signal or ended with a sanitizer report
    hung_alone,           // libdsk_alone ran out of time
    leaked_alone,         // LibDsk lost memory
    left_file_alone,      // a file was left in the work folder (a decompressed copy)
    changed_source_alone, // the source file changed
    memory_in_run,        // a report of LibDsk's own memory during the run in-process
    count
};

constexpr std::array<const char*, static_cast<std::size_t>(libdsk_defect::count)> defect_names{
    "none",   "cpcemu-header", "failed",         "hung",
    "leaked", "left-file",     "changed-source", "memory-in-run"};

constexpr int libdsk_alone_leaked = 3; // libdsk_alone's status when LibDsk lost memory

long inputs_run = 0;
std::array<long, static_cast<std::size_t>(libdsk_defect::count)> defects_met{};

void print_tally() {
    dprintf(report_fd, "container fuzzer: %ld inputs; LibDsk's own defects:", inputs_run);
    for (std::size_t k = 1; k < defects_met.size(); ++k) {
        dprintf(report_fd, " %s %ld", defect_names[k], defects_met[k]);
    }
    dprintf(report_fd, "\n");
}

// What LibDsk alone did with an input: the defect, and for a sanitizer report its signature
// (the kind of error and the first LibDsk functions on its stack).
struct alone_result {
    libdsk_defect defect = libdsk_defect::none;
    std::string signature;
};

// "heap-buffer-overflow-ldbs_putblock-dsk_open" and the like, from a sanitizer report.
std::string report_signature(const std::string& report) {
    constexpr std::string_view asan_head = "ERROR: AddressSanitizer: ";
    std::string sig;
    if (report.find("ERROR: LeakSanitizer: ") != std::string::npos) {
        sig = "leak";
    } else if (const std::size_t at = report.find(asan_head); at != std::string::npos) {
        std::size_t end = at + asan_head.size();
        while (end < report.size() &&
               (std::isalnum(static_cast<unsigned char>(report[end])) || report[end] == '-')) {
            ++end;
        }
        sig = report.substr(at + asan_head.size(), end - at - asan_head.size());
    }
    int named = 0;
    for (std::size_t at = report.find("/libdsk.so"); at != std::string::npos && named < 2;
         at = report.find("/libdsk.so", at + 1)) {
        const std::size_t line = report.rfind('\n', at) + 1;
        const std::size_t in = report.find(" in ", line);
        if (in == std::string::npos || in > at) {
            continue; // a frame LibDsk does not name
        }
        const std::size_t name_end = report.find(' ', in + 4);
        const std::string name = report.substr(in + 4, name_end - in - 4);
        if (sig.find(name) == std::string::npos) {
            sig += "-" + name;
            ++named;
        }
    }
    return sig.empty() ? "no-report" : sig;
}

// Runs the libdsk_alone tool on the source, as the command line asks to open it.
alone_result try_libdsk_alone(const fuzzcont::container_case& c, const std::string& source) {
    const std::string itype = c.itype.empty() ? "-" : std::string(c.itype);
    const std::string icomp = (c.options & fuzzcont::opt_bit::icomp_sq) != 0 ? "sq" : "-";
    const char* argv[] = {LIBDSK_ALONE_BIN, source.c_str(), itype.c_str(), icomp.c_str(), nullptr};
    // Its report goes next to the work folder, not into it.
    const std::string report = workdir() + ".alone";
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, report.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, LIBDSK_ALONE_BIN, &files, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&files);
    if (spawned != 0) {
        broken(std::string("cannot run ") + LIBDSK_ALONE_BIN);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) {
            broken("waitpid");
        }
    }
    const std::vector<uint8_t> said = read_bytes(report);
    const std::string text(said.begin(), said.end());
    if (!text.empty() && std::getenv("QUARNELD_FUZZ_SHOW_LIBDSK") != nullptr) {
        dprintf(report_fd, "%s", text.c_str());
    }
    if (WIFSIGNALED(st) && WTERMSIG(st) == SIGALRM) {
        return {libdsk_defect::hung_alone, "hung"};
    }
    if (WIFEXITED(st) && WEXITSTATUS(st) == libdsk_alone_leaked) {
        return {libdsk_defect::leaked_alone, report_signature(text)};
    }
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        return {libdsk_defect::failed_alone, WIFSIGNALED(st)
                                                 ? "signal-" + std::to_string(WTERMSIG(st))
                                                 : report_signature(text)};
    }
    if (!same_bytes(read_bytes(source), c.image)) {
        return {libdsk_defect::changed_source_alone, "source"};
    }
    if (!leftovers(source).empty()) {
        return {libdsk_defect::left_file_alone, "file"};
    }
    return {};
}

constexpr std::size_t kept_per_signature = 20; // a long run meets thousands of some

// Counts the defect and keeps the input, up to kept_per_signature inputs of each kind and
// signature in the folder.
void note_libdsk_defect(libdsk_defect d, const std::string& signature,
                        std::span<const uint8_t> input) {
    ++defects_met[static_cast<std::size_t>(d)];
    const char* keep = std::getenv("QUARNELD_FUZZ_LIBDSK_DIR");
    if (keep == nullptr) {
        return;
    }
    const std::string kind =
        std::string(defect_names[static_cast<std::size_t>(d)]) + "-" + signature + "-";
    std::size_t kept = 0;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(keep, ec)) {
        kept += e.path().filename().string().starts_with(kind) ? 1 : 0;
    }
    if (kept >= kept_per_signature) {
        return;
    }
    uint64_t h = 1469598103934665603ULL; // FNV-1a names the input
    for (uint8_t b : input) {
        h = (h ^ b) * 1099511628211ULL;
    }
    char hash[24];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(h));
    std::ofstream out(fs::path(keep) / (kind + hash), std::ios::binary);
    out.write(reinterpret_cast<const char*>(input.data()),
              static_cast<std::streamsize>(input.size()));
}

void clear_workdir() {
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(workdir(), ec)) {
        fs::remove(e.path(), ec);
    }
}

// ---------------------------------------------------------------------------------------
// AddressSanitizer reports during the run.

bool libdsk_memory_error = false; // LibDsk's own memory, this input
bool other_memory_error = false;  // anything else, this input

// Frame #1 of the first stack after `from`: past the intercepted call or the allocator,
// whoever made it.
std::string_view caller_frame(std::string_view report, std::string_view from) {
    const std::size_t at = report.find(from);
    if (at == std::string_view::npos) {
        return {};
    }
    const std::size_t frame = report.find("#1 ", at);
    if (frame == std::string_view::npos) {
        return {};
    }
    return report.substr(frame, report.find('\n', frame) - frame);
}

bool in_libdsk(std::string_view frame) {
    return frame.find("/libdsk.so") != std::string_view::npos;
}

// LibDsk's own: LibDsk copies from or to memory that LibDsk allocated, or copies between
// overlapping ranges.
bool libdsk_own_report(std::string_view report) {
    if (!in_libdsk(caller_frame(report, "ERROR: AddressSanitizer:"))) {
        return false;
    }
    if (report.find("-param-overlap") != std::string_view::npos) {
        return true;
    }
    const bool heap = report.find("ERROR: AddressSanitizer: heap-") != std::string_view::npos;
    return heap && in_libdsk(caller_frame(report, "allocated by thread"));
}

constexpr int reports_kept = 50; // of each kind, per process

// Keeps the report's text in $QUARNELD_FUZZ_REPORT_DIR when that is set: with -fork, a job's
// own output is gone once the job ends. This runs inside the sanitizer's report, so it writes
// with plain system calls and allocates nothing.
void keep_report(const char* kind, int n, const char* report) {
    const char* dir = std::getenv("QUARNELD_FUZZ_REPORT_DIR");
    if (dir == nullptr || n >= reports_kept) {
        return;
    }
    char path[4096];
    std::snprintf(path, sizeof path, "%s/%s-%d-%d.txt", dir, kind, static_cast<int>(getpid()), n);
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        const std::size_t len = std::strlen(report);
        std::size_t done = 0;
        while (done < len) {
            const ssize_t w = write(fd, report + done, len - done);
            if (w <= 0) {
                break;
            }
            done += static_cast<std::size_t>(w);
        }
        close(fd);
    }
}

// The first LibDsk report of the input, for its signature once the run is over.
std::array<char, 32 * 1024> first_libdsk_report{};

void on_asan_report(const char* report) {
    static int libdsk_reports = 0;
    static int other_reports = 0;
    if (libdsk_own_report(report)) {
        if (!libdsk_memory_error) {
            std::snprintf(first_libdsk_report.data(), first_libdsk_report.size(), "%s", report);
        }
        libdsk_memory_error = true;
        keep_report("libdsk", libdsk_reports++, report);
    } else {
        other_memory_error = true;
        keep_report("other", other_reports++, report);
    }
}

} // namespace

// Reports made by interceptors (LibDsk's copies) let the process go on; see above.
extern "C" const char* __asan_default_options() {
    return "halt_on_error=0";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    report_fd = dup(STDERR_FILENO);
    if (report_fd < 0) {
        report_fd = STDERR_FILENO;
    }
    remove_stale_workdirs();
    // LibDsk decompresses a compressed source into a temporary file under TMPDIR: keep it in
    // the work folder, where anything left behind is seen.
    setenv("TMPDIR", workdir().c_str(), 1);
    __asan_set_error_report_callback(on_asan_report);
    std::atexit(remove_workdir);
    std::atexit(print_tally);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input{data, size};
    const fuzzcont::container_case c = fuzzcont::decode_input(input);
    const std::string source = workdir() + "/source.img";
    const std::string output = workdir() + "/output.img";
    write_bytes(source, c.image);
    ++inputs_run;
    if (cpcemu::inconsistent(c.image)) {
        note_libdsk_defect(libdsk_defect::cpcemu_header, "tracks", input);
        clear_workdir();
        return 0;
    }
    if (const alone_result a = try_libdsk_alone(c, source); a.defect != libdsk_defect::none) {
        note_libdsk_defect(a.defect, a.signature, input);
        clear_workdir();
        return 0;
    }

    std::vector<std::string> args = fuzzcont::command_args(c, source, output);
    args.insert(args.begin(), "quarneld");
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    libdsk_memory_error = false;
    other_memory_error = false;
    const int status = quarneld::quarneld_main(static_cast<int>(args.size()), argv.data());

    if (other_memory_error) {
        broken("a memory error outside LibDsk's own memory (report above)");
    }
    if (libdsk_memory_error) {
        note_libdsk_defect(libdsk_defect::memory_in_run,
                           report_signature(first_libdsk_report.data()), input);
    }
    if (status != 0 && status != 1) {
        broken("exit status " + std::to_string(status));
    }
    if (const std::vector<uint8_t> after = read_bytes(source); !same_bytes(after, c.image)) {
        broken("the source image changed: " + std::to_string(c.image.size()) + " bytes before, " +
               std::to_string(after.size()) + " after");
    }
    if (status == 0 && c.raw_output) {
        std::error_code ec;
        const auto made = fs::file_size(output, ec);
        const std::size_t expected = fuzzcont::raw_output_bytes(c.size);
        if (ec || made != expected) {
            broken("status 0, but the raw output holds " + std::to_string(ec ? 0 : made) +
                   " bytes, not " + std::to_string(expected));
        }
    }
    std::error_code ec;
    fs::remove(output, ec);
    if (const std::vector<std::string> left = leftovers(source); !left.empty()) {
        std::string names;
        for (const std::string& n : left) {
            names += " " + n;
        }
        broken("left behind in the work folder:" + names);
    }
    return 0;
}
