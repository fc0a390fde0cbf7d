// SPDX-License-Identifier: GPL-3.0-or-later
// The SHA-1 and CRC-32 of a run of bytes: of each file a conversion writes, and of the source
// image file, for the JSON report. SHA-1 is libmd's, CRC-32 zlib's, both loaded only when a
// digest is first taken.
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

// libmd's and zlib's functions, loaded at run time the first time a digest is taken.
struct digest_functions {
    bool loaded = false; // false: a library or a function could not be loaded
    void (*sha1_init)(SHA1_CTX*) = nullptr;
    void (*sha1_update)(SHA1_CTX*, const uint8_t*, std::size_t) = nullptr;
    void (*sha1_final)(uint8_t*, SHA1_CTX*) = nullptr;
    unsigned long (*crc32)(unsigned long, const unsigned char*, unsigned int) = nullptr;
};
const digest_functions& digest_library();

// A digest being taken: fed bytes in order, then finished once.
struct digest_state {
    SHA1_CTX sha1{};
    uint32_t crc32 = 0;
    const digest_functions* lib = nullptr;
};

void digest_start(digest_state& d);
// Whether the digest is being taken (false when the libraries could not be loaded: then no
// digest is given, rather than a wrong one).
bool digest_ok(const digest_state& d);
void digest_add(digest_state& d, std::span<const uint8_t> bytes);
file_digest digest_finish(digest_state& d);

// The digest and size of a regular file's bytes. False for anything else (a folder, a device,
// a FIFO: never read) and for a file that cannot be read to its end.
bool digest_file(const char* path, file_digest& digest, uint64_t& bytes);

} // namespace quarneld
