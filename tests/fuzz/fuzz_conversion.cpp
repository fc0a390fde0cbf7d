// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target: every input becomes a source disc and a set of options, the whole
// conversion runs, and the output must keep its directory and FAT consistent.
#include "conversion_case.h"

#include "common/libdsk.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

// One folder per fuzzing process for the source and output images; LibDsk works on files.
std::string make_workdir() {
    const std::filesystem::path shm = "/dev/shm";
    const std::filesystem::path base =
        std::filesystem::is_directory(shm) ? shm : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "quarneld-fuzz-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    return tmpl;
}

const std::string& workdir() {
    static const std::string dir = make_workdir();
    return dir;
}

void remove_workdir() {
    std::error_code ec;
    std::filesystem::remove_all(workdir(), ec);
}

void quiet_report(const char*) {}
void quiet_report_end() {}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    dsk_reportfunc_set(quiet_report, quiet_report_end);
    workdir();
    std::atexit(remove_workdir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzzconv::conversion_case c = fuzzconv::decode_input({data, size});
    const std::vector<std::string> bad = fuzzconv::run_case(c, workdir());
    if (!bad.empty()) {
        for (const std::string& b : bad) {
            std::fprintf(stderr, "broken invariant: %s\n", b.c_str());
        }
        std::abort();
    }
    return 0;
}
