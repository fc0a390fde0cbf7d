// SPDX-License-Identifier: GPL-3.0-or-later
// The SHA-1 and CRC-32 of a run of bytes: of each file a conversion writes, and of the source
// image file, for the JSON report. Both are computed with the CPU's own instructions where it
// has them (x86's SHA extensions and carry-less multiply), else by libmd and zlib, loaded
// only when a digest is first taken.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <sha1.h>

namespace quarneld {

inline constexpr std::size_t sha1_len = SHA1_DIGEST_LENGTH;

struct file_digest {
    std::array<uint8_t, sha1_len> sha1{};
    uint32_t crc32 = 0;
};

// Who computes the digests: the CPU's instructions, or libmd (SHA-1) and zlib (CRC-32).
enum class digest_engine { cpu, libraries };

// Whether this CPU has the instructions the cpu engine uses.
bool cpu_has_digest_instructions();

// The functions a digest is taken with: for the libraries, libmd's and zlib's, loaded at run
// time.
struct digest_functions {
    bool loaded = false; // false: a library or a function could not be loaded
    digest_engine engine = digest_engine::libraries;
    void (*sha1_init)(SHA1_CTX*) = nullptr;
    void (*sha1_update)(SHA1_CTX*, const uint8_t*, std::size_t) = nullptr;
    void (*sha1_final)(uint8_t*, SHA1_CTX*) = nullptr;
    unsigned long (*crc32)(unsigned long, const unsigned char*, unsigned int) = nullptr;
};
// Loads the functions for `engine` (nothing to load for the cpu engine).
digest_functions digest_load(digest_engine engine);
// The run's functions, loaded once, the first time a digest is taken: the cpu engine where
// the CPU has the instructions.
const digest_functions& digest_library();

// The SHA-1 computed with the CPU's instructions: the chaining value, the bytes of a block
// not yet complete, and the message length.
struct cpu_sha1_state {
    std::array<uint32_t, 5> h{};
    std::array<uint8_t, 64> block{};
    std::size_t in_block = 0;
    uint64_t length = 0;
};

// A digest being taken: fed bytes in order, then finished once.
struct digest_state {
    SHA1_CTX sha1{};
    cpu_sha1_state cpu{};
    uint32_t crc32 = 0;
    const digest_functions* lib = nullptr;
};

// Starts a digest with the run's functions (digest_library), or with `lib`.
void digest_start(digest_state& d);
void digest_start(digest_state& d, const digest_functions& lib);
// Whether the digest is being taken (false when the libraries could not be loaded: then no
// digest is given, rather than a wrong one).
bool digest_ok(const digest_state& d);
void digest_add(digest_state& d, std::span<const uint8_t> bytes);
file_digest digest_finish(digest_state& d);

// The digest and size of a regular file's bytes. False for anything else (a folder, a device,
// a FIFO: never read) and for a file that cannot be read to its end.
bool digest_file(const char* path, file_digest& digest, uint64_t& bytes);

} // namespace quarneld
