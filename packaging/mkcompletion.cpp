// SPDX-License-Identifier: GPL-3.0-or-later
// Writes the bash completion of quarneld to the file named by its one argument, from the
// program's own table of options. Run at build time; not installed.
#include "driver/driver.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: mkcompletion FILE\n", stderr);
        return 1;
    }
    std::FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    quarneld::write_bash_completion(out);
    if (std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
