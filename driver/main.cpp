// SPDX-License-Identifier: GPL-3.0-or-later
#include "driver/driver.h"

// Passes the command line on unchanged; quarneld_main's return value becomes the exit status.
int main(int argc, char** argv) {
    return quarneld::quarneld_main(argc, argv);
}
