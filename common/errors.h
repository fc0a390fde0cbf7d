// SPDX-License-Identifier: GPL-3.0-or-later
// Error codes shared by every part of the program, and their texts.
//
// Every fallible operation returns an int: ERR_OK (0) for success, a negative LibDsk code
// (dsk_err_t), or one of the program's own 14 codes below, each with a text of its own.
#pragma once

namespace quarneld {

inline constexpr int ERR_OK = 0;

// The output disc and the DOS overlay.
inline constexpr int ERR_DISKFULL = 101; // no free block left on the output disc
inline constexpr int ERR_DIRFULL = 102;  // no free directory entry left on the output disc
inline constexpr int ERR_EXISTS = 103;   // a file of that user number and name already exists
inline constexpr int ERR_ALIGN = 104;    // DOS clusters cannot be laid over the CP/M blocks

// Refusals made before LibDsk is asked. Numbered apart from the output disc's codes above, so
// that every number that neither LibDsk nor the program names stays "Unknown error.".
inline constexpr int ERR_SRC_ENDLESS = 201;     // a character device or FIFO, no -itype
inline constexpr int ERR_SRC_FOLDER = 202;      // a folder, no -itype
inline constexpr int ERR_SRC_EMPTY = 203;       // an empty file, with or without -itype
inline constexpr int ERR_SAME_FILE = 204;       // the output would replace the source
inline constexpr int ERR_UNCREATABLE = 205;     // an output type LibDsk cannot make an image of
inline constexpr int ERR_OUT_FIFO = 206;        // the output is a FIFO or a socket
inline constexpr int ERR_OUT_UNCHECKABLE = 207; // a device, for a writer whose image is read back

// Failures found after the image is closed, and the crash of LibDsk on a source.
inline constexpr int ERR_TEMP_REPLACED = 208; // the temporary file's name leads elsewhere now
inline constexpr int ERR_NOT_HELD = 209;      // the image read back differs from what was written
inline constexpr int ERR_SRC_CRASHED = 210;   // LibDsk crashed opening the source or reading it
inline constexpr int ERR_SRC_NO_COPY = 211;   // no private copy of the source could be made
inline constexpr int ERR_OUT_MOVED = 212;     // the output's name leads to another file now
inline constexpr int ERR_MERGE_OTHER_DISC = 213; // a -merge image of another disc

// The message for any code: the program's own text for each of its codes, LibDsk's dsk_strerror
// for the rest.
const char* error_text(int code);

} // namespace quarneld
