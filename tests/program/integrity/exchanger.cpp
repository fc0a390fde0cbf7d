// SPDX-License-Identifier: GPL-3.0-or-later
// exchanger A B SECONDS: swaps the names A and B (renameat2 RENAME_EXCHANGE) over and over for
// at most SECONDS, or until it is ended; the racing user's tool in the output-path races.
// Prints the number of swaps when it ends by its time limit.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <stdio.h>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: exchanger A B SECONDS\n");
        return 2;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[3]));
    long swaps = 0;
    while (std::chrono::steady_clock::now() < until) {
        if (renameat2(AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) == 0) {
            ++swaps;
        }
    }
    std::printf("%ld\n", swaps);
    return 0;
}
