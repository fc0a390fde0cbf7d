// SPDX-License-Identifier: GPL-3.0-or-later
// The digests of a run of bytes handed over in pieces, and of a file read in chunks, are
// those of the whole: the CRC-32 as zlib and python3 give it, the SHA-1 as sha1sum does, by
// the CPU's instructions (where this machine has them) and by libmd and zlib alike.

#include "common/digest.h"

#include "testutil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;
using testutil::quote;

bytes some_bytes(std::size_t n, uint32_t seed) {
    bytes out(n);
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t& b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return out;
}

std::string hex(std::span<const uint8_t> b) {
    std::string out;
    char two[3];
    for (const uint8_t v : b) {
        std::snprintf(two, sizeof two, "%02x", v);
        out += two;
    }
    return out;
}

// What sha1sum and python3's zlib say of a file: "SHA1 CRC32" in hex.
std::string peers_digest(const std::string& path) {
    const auto sha = testutil::run("sha1sum " + quote(path));
    const auto crc = testutil::run(
        "python3 -c " +
        quote("import sys, zlib\nprint('%08x' % zlib.crc32(open(sys.argv[1], 'rb').read()))") +
        " " + quote(path));
    return sha.out.substr(0, 40) + " " + crc.out.substr(0, 8);
}

std::string digest_text(const quarneld::file_digest& d) {
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(d.crc32));
    return hex(d.sha1) + " " + crc;
}

// Both ways of computing the SHA-1 that this machine can run.
std::vector<quarneld::digest_engine> engines() {
    std::vector<quarneld::digest_engine> out{quarneld::digest_engine::libraries};
    if (quarneld::cpu_has_digest_instructions()) {
        out.push_back(quarneld::digest_engine::cpu);
    }
    return out;
}

std::string digest_of(const quarneld::digest_functions& lib, std::span<const uint8_t> data,
                      const std::vector<std::size_t>& pieces) {
    quarneld::digest_state d;
    quarneld::digest_start(d, lib);
    std::size_t at = 0;
    for (const std::size_t n : pieces) {
        quarneld::digest_add(d, data.subspan(at, n));
        at += n;
    }
    EXPECT_EQ(at, data.size());
    return digest_text(quarneld::digest_finish(d));
}

// The pieces a file's bytes arrive in: one piece, 16K extents, odd sizes, single bytes and
// empty pieces among them.
TEST(Digest, PiecesGiveTheDigestOfTheWhole) {
    const bytes data = some_bytes(40000, 7);
    testutil::temp_dir dir;
    testutil::write_file(dir.file("whole"), data);
    const std::string expected = peers_digest(dir.file("whole"));
    ASSERT_EQ(expected.size(), 49u);

    const std::vector<std::vector<std::size_t>> cuts = {
        {40000}, {16384, 16384, 7232}, {1, 0, 255, 4096, 0, 35648}, {39999, 1}, {63, 65, 39872}};
    for (const quarneld::digest_engine engine : engines()) {
        SCOPED_TRACE(engine == quarneld::digest_engine::cpu ? "cpu" : "libraries");
        const quarneld::digest_functions lib = quarneld::digest_load(engine);
        ASSERT_TRUE(lib.loaded);
        for (const auto& pieces : cuts) {
            SCOPED_TRACE(testing::PrintToString(pieces));
            EXPECT_EQ(digest_of(lib, data, pieces), expected);
        }
    }
}

// Lengths around the SHA-1 block's 64 bytes (the end mark and the length in the last block,
// or in one more) and the CRC-32's folds of 16 and 64 bytes.
TEST(Digest, LengthsAroundABlockGiveSha1sumsDigest) {
    testutil::temp_dir dir;
    for (const std::size_t n :
         {1, 15, 16, 17, 55, 56, 57, 63, 64, 65, 79, 80, 119, 120, 128, 129, 255, 256, 1000}) {
        SCOPED_TRACE(n);
        const bytes data = some_bytes(n, static_cast<uint32_t>(n));
        const std::string path = dir.file("f" + std::to_string(n));
        testutil::write_file(path, data);
        const std::string expected = peers_digest(path);
        for (const quarneld::digest_engine engine : engines()) {
            SCOPED_TRACE(engine == quarneld::digest_engine::cpu ? "cpu" : "libraries");
            EXPECT_EQ(digest_of(quarneld::digest_load(engine), data, {n}), expected);
        }
    }
}

// Where the CPU has the instructions, the run uses them and loads no library.
TEST(Digest, TheCpuComputesTheDigestsWhereItCan) {
    EXPECT_EQ(quarneld::digest_library().engine == quarneld::digest_engine::cpu,
              quarneld::cpu_has_digest_instructions());
}

TEST(Digest, NothingGivesTheDigestOfNothing) {
    for (const quarneld::digest_engine engine : engines()) {
        SCOPED_TRACE(engine == quarneld::digest_engine::cpu ? "cpu" : "libraries");
        EXPECT_EQ(digest_of(quarneld::digest_load(engine), {}, {}),
                  "da39a3ee5e6b4b0d3255bfef95601890afd80709 00000000");
    }
}

// A file is read 64K at a time: files of one chunk, just over one, and several.
TEST(Digest, FileOfSeveralChunksGivesTheDigestOfTheWhole) {
    testutil::temp_dir dir;
    for (const std::size_t n :
         {std::size_t{0}, std::size_t{65536}, std::size_t{65537}, std::size_t{163840 + 256}}) {
        SCOPED_TRACE(n);
        const std::string path = dir.file("f" + std::to_string(n));
        testutil::write_file(path, some_bytes(n, static_cast<uint32_t>(n)));
        quarneld::file_digest d;
        uint64_t size = 0;
        ASSERT_TRUE(quarneld::digest_file(path.c_str(), d, size));
        EXPECT_EQ(size, n);
        EXPECT_EQ(digest_text(d), peers_digest(path));
    }
}

TEST(Digest, OnlyRegularFilesAreDigested) {
    testutil::temp_dir dir;
    quarneld::file_digest d;
    uint64_t size = 0;
    EXPECT_FALSE(quarneld::digest_file(dir.path().c_str(), d, size));
    EXPECT_FALSE(quarneld::digest_file(dir.file("missing").c_str(), d, size));
    EXPECT_FALSE(quarneld::digest_file("/dev/null", d, size));
}

} // namespace
