// SPDX-License-Identifier: GPL-3.0-or-later
// mkfuzzseeds DIR: writes the seed corpus of the conversion fuzzer into DIR.
#include "seeds.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

// Turns the list from make_seeds into files, one per seed and named after it, each holding the raw
// bytes that decode_input takes. A folder that can't be created shows up as a failed write, and
// the first failed write ends the run with exit code 1.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: mkfuzzseeds DIR\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    for (const fuzzconv::seed& s : fuzzconv::make_seeds()) {
        std::ofstream out(dir / s.name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(s.input.data()),
                  static_cast<std::streamsize>(s.input.size()));
        if (!out) {
            std::fprintf(stderr, "mkfuzzseeds: cannot write %s\n", (dir / s.name).c_str());
            return 1;
        }
    }
    return 0;
}
