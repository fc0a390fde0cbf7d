// SPDX-License-Identifier: GPL-3.0-or-later
#include "common/digest.h"

#include <zlib.h>

#include <dlfcn.h>

#if defined(__x86_64__)
#include <immintrin.h>
// glibc's header of the features CPUID reported at start-up is written for C: its functions
// return _Bool, which C++ compilers other than GCC do not know.
#if defined(__clang__)
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
#endif

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

namespace quarneld {

namespace {

// The libraries' run-time names (Debian's zlib1g and libmd0).
constexpr const char* libmd_name = "libmd.so.0";
constexpr const char* zlib_name = "libz.so.1";

// Bytes read from a file at a time.
constexpr std::size_t file_chunk = 64 * 1024;

// Closes a file descriptor when it goes out of scope.
struct fd_closer {
    int fd = -1;
    explicit fd_closer(int descriptor) : fd(descriptor) {}
    fd_closer(const fd_closer&) = delete;
    fd_closer& operator=(const fd_closer&) = delete;
    ~fd_closer() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// SHA-1 (FIPS 180-4) with the CPU's instructions: its initial chaining value, its block, and
// where the message length goes in the last block.
constexpr std::array<uint32_t, 5> sha1_initial{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476,
                                               0xC3D2E1F0};
constexpr std::size_t sha1_block = 64;
constexpr std::size_t sha1_length_at = sha1_block - sizeof(uint64_t);
constexpr uint8_t sha1_end_mark = 0x80;

// CRC-32 folds 16 bytes at a time, four lanes at once: runs shorter than the four lanes go
// byte by byte.
constexpr std::size_t fold_lane = 16;
constexpr std::size_t fold_span = 4 * fold_lane;

#if defined(__x86_64__)

#define QUARNELD_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// Four rounds: the message words `w` (with e added), the round function `F` (0 to 3).
template <int F> QUARNELD_SHA_TARGET inline __m128i sha1_rounds(__m128i abcd, __m128i e_w) {
    return _mm_sha1rnds4_epu32(abcd, e_w, F);
}

// The next four message words from the last sixteen: w[i-16..i-13] in `w0`, up to
// w[i-4..i-1] in `w3`.
QUARNELD_SHA_TARGET inline __m128i sha1_schedule(__m128i w0, __m128i w1, __m128i w2, __m128i w3) {
    return _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(w0, w1), w2), w3);
}

// Twenty groups of four rounds of function F, from group `first` to group `last` - 1: each
// adds the e of the rounds before to its message words, keeps the chaining value as the next
// group's e, and runs its rounds.
template <int F>
QUARNELD_SHA_TARGET inline void sha1_groups(int first, int last, __m128i (&w)[4], __m128i& abcd,
                                            __m128i& saved) {
    for (int i = first; i < last; ++i) {
        if (i >= 4) {
            w[i % 4] = sha1_schedule(w[i % 4], w[(i + 1) % 4], w[(i + 2) % 4], w[(i + 3) % 4]);
        }
        const __m128i e_w = _mm_sha1nexte_epu32(saved, w[i % 4]);
        saved = abcd;
        abcd = sha1_rounds<F>(abcd, e_w);
    }
}

QUARNELD_SHA_TARGET void sha1_blocks(std::array<uint32_t, 5>& h, const uint8_t* data,
                                     std::size_t blocks) {
    // The words of a block are big-endian; the state is kept as A in the top lane.
    const __m128i byte_order = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h.data())), 0x1B);
    __m128i e = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
    for (; blocks > 0; --blocks, data += sha1_block) {
        const __m128i abcd_before = abcd;
        const __m128i e_before = e;
        // A plain array: std::array would drop the vector type's alignment attribute.
        __m128i w[4];
        for (std::size_t k = 0; k < 4; ++k) {
            w[k] = _mm_shuffle_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * k)), byte_order);
        }
        __m128i saved = abcd;
        abcd = sha1_rounds<0>(abcd, _mm_add_epi32(e, w[0]));
        sha1_groups<0>(1, 5, w, abcd, saved);
        sha1_groups<1>(5, 10, w, abcd, saved);
        sha1_groups<2>(10, 15, w, abcd, saved);
        sha1_groups<3>(15, 20, w, abcd, saved);
        e = _mm_sha1nexte_epu32(saved, e_before);
        abcd = _mm_add_epi32(abcd, abcd_before);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h.data()), _mm_shuffle_epi32(abcd, 0x1B));
    h[4] = static_cast<uint32_t>(_mm_extract_epi32(e, 3));
}

#undef QUARNELD_SHA_TARGET

#define QUARNELD_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

// CRC-32 by folding with carry-less multiplication (Intel's "Fast CRC Computation for Generic
// Polynomials Using PCLMULQDQ", for the bit-reflected polynomial 0x04C11DB7): the constants
// are x^(4*128+32), x^(4*128-32), x^(128+32), x^(128-32) and x^64 mod P, then P and the Barrett
// constant floor(x^64 / P), each bit-reflected.
constexpr uint64_t fold_by_four_low = 0x0154442bd4;
constexpr uint64_t fold_by_four_high = 0x01c6e41596;
constexpr uint64_t fold_by_one_low = 0x01751997d0;
constexpr uint64_t fold_by_one_high = 0x00ccaa009e;
constexpr uint64_t fold_to_64 = 0x0163cd6124;
constexpr uint64_t crc_poly = 0x01db710641;
constexpr uint64_t crc_barrett = 0x01f7011641;

// Folds `a` by the constants in `k` onto `b`.
QUARNELD_CLMUL_TARGET inline __m128i fold(__m128i a, __m128i k, __m128i b) {
    return _mm_xor_si128(
        _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11)), b);
}

// The CRC register (not inverted) after `n` bytes, n at least 64 and a multiple of 16.
QUARNELD_CLMUL_TARGET uint32_t crc32_fold(uint32_t crc, const uint8_t* p, std::size_t n) {
    const auto load = [](const uint8_t* at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    };
    __m128i x[4] = {load(p), load(p + fold_lane), load(p + 2 * fold_lane), load(p + 3 * fold_lane)};
    x[0] = _mm_xor_si128(x[0], _mm_cvtsi32_si128(static_cast<int>(crc)));
    p += fold_span;
    n -= fold_span;
    const __m128i by_four = _mm_set_epi64x(static_cast<long long>(fold_by_four_high),
                                           static_cast<long long>(fold_by_four_low));
    for (; n >= fold_span; n -= fold_span, p += fold_span) {
        for (std::size_t k = 0; k < 4; ++k) {
            x[k] = fold(x[k], by_four, load(p + k * fold_lane));
        }
    }
    const __m128i by_one = _mm_set_epi64x(static_cast<long long>(fold_by_one_high),
                                          static_cast<long long>(fold_by_one_low));
    __m128i r = fold(x[0], by_one, x[1]);
    r = fold(r, by_one, x[2]);
    r = fold(r, by_one, x[3]);
    for (; n >= fold_lane; n -= fold_lane, p += fold_lane) {
        r = fold(r, by_one, load(p));
    }
    // 128 bits to 64, then Barrett's reduction to 32.
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
    r = _mm_xor_si128(_mm_srli_si128(r, 8), _mm_clmulepi64_si128(r, by_one, 0x10));
    const __m128i to_64 = _mm_set_epi64x(0, static_cast<long long>(fold_to_64));
    r = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(r, low32), to_64, 0x00),
                      _mm_srli_si128(r, 4));
    const __m128i barrett =
        _mm_set_epi64x(static_cast<long long>(crc_barrett), static_cast<long long>(crc_poly));
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(r, low32), barrett, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
    return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(r, t), 1));
}

#undef QUARNELD_CLMUL_TARGET

#else

void sha1_blocks(std::array<uint32_t, 5>&, const uint8_t*, std::size_t) {}
uint32_t crc32_fold(uint32_t crc, const uint8_t*, std::size_t) {
    return crc;
}

#endif

// The bit-reflected CRC-32 polynomial, and the table of one byte's step for the bytes the
// folding leaves.
constexpr uint32_t crc_reflected = 0xEDB88320;
constexpr std::array<uint32_t, 256> crc_table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < t.size(); ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) != 0 ? (c >> 1) ^ crc_reflected : c >> 1;
        }
        t[i] = c;
    }
    return t;
}();

uint32_t cpu_crc32_add(uint32_t crc, std::span<const uint8_t> bytes) {
    uint32_t c = ~crc;
    if (bytes.size() >= fold_span) {
        const std::size_t n = bytes.size() / fold_lane * fold_lane;
        c = crc32_fold(c, bytes.data(), n);
        bytes = bytes.subspan(n);
    }
    for (const uint8_t b : bytes) {
        c = crc_table[(c ^ b) & 0xFF] ^ (c >> 8);
    }
    return ~c;
}

void cpu_sha1_add(cpu_sha1_state& s, std::span<const uint8_t> bytes) {
    s.length += bytes.size();
    if (s.in_block > 0) {
        const std::size_t n = std::min(bytes.size(), sha1_block - s.in_block);
        std::memcpy(s.block.data() + s.in_block, bytes.data(), n);
        s.in_block += n;
        bytes = bytes.subspan(n);
        if (s.in_block < sha1_block) {
            return;
        }
        sha1_blocks(s.h, s.block.data(), 1);
        s.in_block = 0;
    }
    const std::size_t whole = bytes.size() / sha1_block;
    sha1_blocks(s.h, bytes.data(), whole);
    bytes = bytes.subspan(whole * sha1_block);
    std::memcpy(s.block.data(), bytes.data(), bytes.size());
    s.in_block = bytes.size();
}

void cpu_sha1_finish(cpu_sha1_state& s, std::span<uint8_t, sha1_len> out) {
    const uint64_t bits = s.length * 8;
    s.block[s.in_block++] = sha1_end_mark;
    if (s.in_block > sha1_length_at) {
        std::fill(s.block.begin() + static_cast<std::ptrdiff_t>(s.in_block), s.block.end(), 0);
        sha1_blocks(s.h, s.block.data(), 1);
        s.in_block = 0;
    }
    std::fill(s.block.begin() + static_cast<std::ptrdiff_t>(s.in_block),
              s.block.begin() + sha1_length_at, 0);
    for (std::size_t i = 0; i < sizeof bits; ++i) {
        s.block[sha1_block - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
    }
    sha1_blocks(s.h, s.block.data(), 1);
    for (std::size_t i = 0; i < s.h.size(); ++i) {
        for (std::size_t k = 0; k < 4; ++k) {
            out[4 * i + k] = static_cast<uint8_t>(s.h[i] >> (24 - 8 * k));
        }
    }
}

} // namespace

bool cpu_has_digest_instructions() {
#if defined(__x86_64__)
    // What the C library found with CPUID at start-up: CPUID itself traps to the hypervisor
    // in a virtual machine (several microseconds a call).
    return CPU_FEATURE_ACTIVE(SHA) && CPU_FEATURE_ACTIVE(PCLMULQDQ) && CPU_FEATURE_ACTIVE(SSSE3) &&
           CPU_FEATURE_ACTIVE(SSE4_1);
#else
    return false;
#endif
}

digest_functions digest_load(digest_engine engine) {
    digest_functions f;
    f.engine = engine;
    if (engine == digest_engine::cpu) {
        f.loaded = true;
        return f;
    }
    void* md = dlopen(libmd_name, RTLD_NOW | RTLD_LOCAL);
    void* z = dlopen(zlib_name, RTLD_NOW | RTLD_LOCAL);
    if (md == nullptr || z == nullptr) {
        return f;
    }
    f.sha1_init = reinterpret_cast<decltype(f.sha1_init)>(dlsym(md, "SHA1Init"));
    f.sha1_update = reinterpret_cast<decltype(f.sha1_update)>(dlsym(md, "SHA1Update"));
    f.sha1_final = reinterpret_cast<decltype(f.sha1_final)>(dlsym(md, "SHA1Final"));
    f.crc32 = reinterpret_cast<decltype(f.crc32)>(dlsym(z, "crc32"));
    f.loaded = f.sha1_init != nullptr && f.sha1_update != nullptr && f.sha1_final != nullptr &&
               f.crc32 != nullptr;
    return f;
}

const digest_functions& digest_library() {
    // Loaded once, the first time a digest is taken (only -json asks for one), so that a run
    // without -json does not pay for mapping the libraries at start-up. A process-wide
    // binding, as the dynamic linker's own would be.
    static const digest_functions functions =
        digest_load(cpu_has_digest_instructions() ? digest_engine::cpu : digest_engine::libraries);
    return functions;
}

void digest_start(digest_state& d) {
    digest_start(d, digest_library());
}

void digest_start(digest_state& d, const digest_functions& lib) {
    d.lib = &lib;
    if (!d.lib->loaded) {
        return;
    }
    d.crc32 = 0; // the CRC-32 of no bytes
    if (d.lib->engine == digest_engine::cpu) {
        d.cpu = cpu_sha1_state{};
        d.cpu.h = sha1_initial;
    } else {
        d.lib->sha1_init(&d.sha1);
        d.crc32 = static_cast<uint32_t>(d.lib->crc32(0L, Z_NULL, 0));
    }
}

void digest_add(digest_state& d, std::span<const uint8_t> bytes) {
    if (d.lib == nullptr || !d.lib->loaded || bytes.empty()) {
        return;
    }
    if (d.lib->engine == digest_engine::cpu) {
        cpu_sha1_add(d.cpu, bytes);
        d.crc32 = cpu_crc32_add(d.crc32, bytes);
        return;
    }
    d.lib->sha1_update(&d.sha1, bytes.data(), bytes.size());
    // zlib takes at most UINT_MAX bytes a call.
    while (!bytes.empty()) {
        const std::size_t n = std::min<std::size_t>(bytes.size(), std::numeric_limits<uInt>::max());
        d.crc32 = static_cast<uint32_t>(d.lib->crc32(d.crc32, bytes.data(), static_cast<uInt>(n)));
        bytes = bytes.subspan(n);
    }
}

file_digest digest_finish(digest_state& d) {
    file_digest out;
    if (d.lib != nullptr && d.lib->loaded) {
        if (d.lib->engine == digest_engine::cpu) {
            cpu_sha1_finish(d.cpu, out.sha1);
        } else {
            d.lib->sha1_final(out.sha1.data(), &d.sha1);
        }
    }
    out.crc32 = d.crc32;
    return out;
}

bool digest_ok(const digest_state& d) {
    return d.lib != nullptr && d.lib->loaded;
}

bool digest_file(const char* path, file_digest& digest, uint64_t& bytes) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway.
    fd_closer file{open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (file.fd < 0) {
        return false;
    }
    struct stat st {};
    if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[file_chunk]);
    if (!buf) {
        return false;
    }
    digest_state d;
    digest_start(d);
    if (!digest_ok(d)) {
        return false;
    }
    bytes = 0;
    for (;;) {
        const ssize_t n = read(file.fd, buf.get(), file_chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        digest_add(d, {buf.get(), static_cast<std::size_t>(n)});
        bytes += static_cast<uint64_t>(n);
    }
    digest = digest_finish(d);
    return true;
}

} // namespace quarneld
