#include "datafile/CRC32.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#define CRC32_HAVE_FOLDING 1
#include <cpuid.h>
#include <immintrin.h>
#else
#define CRC32_HAVE_FOLDING 0
#endif

namespace {
// Slicing-by-8: table k advances the register over a byte followed by k zero
// bytes, so eight lookups fold eight input bytes at once. Every table comes
// from the byte table, so the two forms cannot disagree on the polynomial.
constexpr std::array<std::array<uint32_t, 256>, 8> MakeSliceTables() {
    std::array<std::array<uint32_t, 256>, 8> tables{};
    tables[0] = s_crc32Table;
    for (size_t k = 1; k < 8; ++k)
        for (size_t i = 0; i < 256; ++i) {
            const uint32_t c = tables[k - 1][i];
            tables[k][i] = (c >> 8) ^ s_crc32Table[c & 0xFF];
        }
    return tables;
}

inline constexpr auto s_crc32Slices = MakeSliceTables();
static_assert(s_crc32Slices[0][1] == 0x77073096u, "slice 0 is the byte table");
static_assert(s_crc32Slices[1][1] == ((0x77073096u >> 8) ^ s_crc32Table[0x96]), "slice 1 follows slice 0");

// Assembled little-endian from bytes, so the host's byte order and the
// buffer's alignment do not matter; compilers fold it into one load.
inline uint32_t LoadLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Works on the register (the complemented CRC), so the folding forms can hand
// it their remainder and the tail bytes.
uint32_t SliceBy8(uint32_t dwReg, const uint8_t* p, size_t nLength) {
    const auto& t = s_crc32Slices;
    for (; nLength >= 8; nLength -= 8, p += 8) {
        const uint32_t dwLo = LoadLe32(p) ^ dwReg;
        const uint32_t dwHi = LoadLe32(p + 4);
        dwReg = t[7][dwLo & 0xFF] ^ t[6][(dwLo >> 8) & 0xFF] ^ t[5][(dwLo >> 16) & 0xFF] ^ t[4][dwLo >> 24] ^
                t[3][dwHi & 0xFF] ^ t[2][(dwHi >> 8) & 0xFF] ^ t[1][(dwHi >> 16) & 0xFF] ^ t[0][dwHi >> 24];
    }
    for (; nLength; --nLength, ++p) dwReg = (dwReg >> 8) ^ s_crc32Table[(dwReg ^ *p) & 0xFF];
    return dwReg;
}

uint32_t UpdateSliced(uint32_t dwCrc, const uint8_t* p, size_t nLength) { return ~SliceBy8(~dwCrc, p, nLength); }

#if CRC32_HAVE_FOLDING
// Folding constants, derived here rather than copied, so a wrong one cannot
// hide behind a plausible hex string.
//
// In the reflected bit order a 16-byte block loaded into a vector holds the
// highest power in bit 0. Multiplying the low half (64 bits) without carries
// by a 33-bit reflected constant c lands the product one bit short of the
// block's frame, which the extra bit of c makes up. Moving a block T bits
// further down the message (a fold over distance T) thus takes x^(T+32) mod P
// for the low half and x^(T-32) mod P for the high half.
constexpr uint64_t POLY_FULL = 0x104C11DB7ull;  // P with its x^32 term, normal order

// x^n mod P, normal order (bit k is the coefficient of x^k).
constexpr uint32_t XPowModP(unsigned n) {
    uint64_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if (r & (1ull << 32)) r ^= POLY_FULL;
    }
    return uint32_t(r);
}

constexpr uint64_t Reflect(uint64_t v, unsigned nBits) {
    uint64_t r = 0;
    for (unsigned i = 0; i < nBits; ++i)
        if (v & (1ull << i)) r |= 1ull << (nBits - 1 - i);
    return r;
}

// x^n mod P as the 33-bit reflected multiplier the folds use.
constexpr uint64_t FoldConst(unsigned n) { return Reflect(XPowModP(n), 33); }

// floor(x^64 / P), the Barrett reduction's reciprocal (33 bits, normal order).
constexpr uint64_t BarrettMu() {
    // The x^64 step by hand, so the remainder fits 64 bits from there on.
    uint64_t q = 1ull << 32;
    uint64_t r = (POLY_FULL ^ (1ull << 32)) << 32;
    for (int d = 63; d >= 32; --d)
        if (r & (1ull << d)) {
            q |= 1ull << (d - 32);
            r ^= POLY_FULL << (d - 32);
        }
    return q;
}

// A second derivation of x^n mod P through the byte table: the message "one
// set bit, then zero bytes" run from a zero register is x^(bits after it + 32)
// mod P, reflected. Any disagreement with XPowModP stops the build.
constexpr uint32_t XPowModPByTable(unsigned n) {
    const unsigned nBit = (39u - n % 8u + 8u) % 8u;  // bit b of a byte stands for x^(7-b)
    const unsigned nZeros = (n - 39u + nBit) / 8u;
    uint32_t dwReg = s_crc32Table[(1u << nBit) & 0xFF];
    for (unsigned i = 0; i < nZeros; ++i) dwReg = (dwReg >> 8) ^ s_crc32Table[dwReg & 0xFF];
    return uint32_t(Reflect(dwReg, 32));
}

constexpr bool ConstantsAgree() {
    for (unsigned n : {64u, 96u, 160u, 224u, 288u, 352u, 416u, 480u, 544u, 2016u, 2080u})
        if (XPowModP(n) != XPowModPByTable(n)) return false;
    return true;
}
static_assert(ConstantsAgree(), "x^n mod P: shift-and-reduce and the byte table disagree");
static_assert(Reflect(POLY_FULL, 33) == 0x1DB710641ull, "P reflected over 33 bits ends in the table polynomial");
static_assert((Reflect(POLY_FULL, 33) >> 1) == CRC32_POLY, "the same polynomial as the byte table");

// Pairs as the vectors hold them: multiplier of the low half, then of the high.
alignas(16) constexpr uint64_t FOLD_BY_512[2] = {FoldConst(512 + 32), FoldConst(512 - 32)};
alignas(16) constexpr uint64_t FOLD_BY_128[2] = {FoldConst(128 + 32), FoldConst(128 - 32)};
alignas(16) constexpr uint64_t FOLD_BY_2048[2] = {FoldConst(2048 + 32), FoldConst(2048 - 32)};
// The four 16-byte lanes of a 64-byte block onto its last lane.
alignas(64) constexpr uint64_t FOLD_LANES[8] = {FoldConst(384 + 32), FoldConst(384 - 32), FoldConst(256 + 32),
                                                FoldConst(256 - 32), FoldConst(128 + 32), FoldConst(128 - 32),
                                                0, 0};
// 128 to 96 bits (x^96), 96 to 64 bits (x^64).
alignas(16) constexpr uint64_t REDUCE[2] = {FoldConst(64), FoldConst(96)};
// Barrett: P and floor(x^64 / P), both reflected over 33 bits.
alignas(16) constexpr uint64_t BARRETT[2] = {Reflect(POLY_FULL, 33), Reflect(BarrettMu(), 33)};
alignas(16) constexpr uint32_t LOW32[4] = {0xFFFFFFFFu, 0, 0, 0};

#define CRC32_TARGET_PCLMUL __attribute__((target("pclmul,sse4.1")))
#define CRC32_TARGET_VPCLMUL __attribute__((target("pclmul,sse4.1,avx,avx2,avx512f,avx512vl,vpclmulqdq")))

CRC32_TARGET_PCLMUL inline __m128i Load128(const void* p) { return _mm_load_si128(static_cast<const __m128i*>(p)); }

// x moved T bits down the message (the pair k belongs to T), added to y.
CRC32_TARGET_PCLMUL inline __m128i Fold16(__m128i x, __m128i k, __m128i y) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), y);
}

// The remainder of x * x^32 mod P: the register after the block's bytes.
CRC32_TARGET_PCLMUL inline uint32_t Reduce128(__m128i x) {
    const __m128i kReduce = Load128(REDUCE), kBarrett = Load128(BARRETT), kLow32 = Load128(LOW32);
    // 128 -> 96 bits: the low half (highest powers) times x^96, the high half moves up.
    x = _mm_xor_si128(_mm_clmulepi64_si128(x, kReduce, 0x10), _mm_srli_si128(x, 8));
    // 96 -> 64 bits: the low 32 bits times x^64.
    x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, kLow32), kReduce, 0x00), _mm_srli_si128(x, 4));
    // Barrett: q = floor(high 32 bits * mu / x^32); the remainder is x - q * P.
    __m128i q = _mm_clmulepi64_si128(_mm_and_si128(x, kLow32), kBarrett, 0x10);
    q = _mm_clmulepi64_si128(_mm_and_si128(q, kLow32), kBarrett, 0x00);
    return uint32_t(_mm_extract_epi32(_mm_xor_si128(q, x), 1));
}

// Folds whole 16-byte blocks into x, reduces, and runs the tail through the
// table.
CRC32_TARGET_PCLMUL inline uint32_t FinishFolding(__m128i x, const uint8_t* p, size_t nLength) {
    const __m128i k128 = Load128(FOLD_BY_128);
    for (; nLength >= 16; nLength -= 16, p += 16) x = Fold16(x, k128, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    return SliceBy8(Reduce128(x), p, nLength);
}

CRC32_TARGET_PCLMUL uint32_t UpdatePclmul(uint32_t dwCrc, const uint8_t* p, size_t nLength) {
    if (nLength < 16) return UpdateSliced(dwCrc, p, nLength);
    const auto* v = reinterpret_cast<const __m128i*>(p);
    // The register enters as the first 32 bits of the message.
    const __m128i reg = _mm_cvtsi32_si128(int(~dwCrc));
    __m128i x;
    if (nLength < 64) {
        x = _mm_xor_si128(_mm_loadu_si128(v), reg);
        p += 16;
        nLength -= 16;
    } else {
        // Four blocks in flight, so the multiplier's latency overlaps (eight
        // measured no faster).
        __m128i x0 = _mm_xor_si128(_mm_loadu_si128(v), reg), x1 = _mm_loadu_si128(v + 1),
                x2 = _mm_loadu_si128(v + 2), x3 = _mm_loadu_si128(v + 3);
        p += 64;
        nLength -= 64;
        const __m128i k512 = Load128(FOLD_BY_512);
        for (; nLength >= 64; nLength -= 64, p += 64) {
            v = reinterpret_cast<const __m128i*>(p);
            x0 = Fold16(x0, k512, _mm_loadu_si128(v));
            x1 = Fold16(x1, k512, _mm_loadu_si128(v + 1));
            x2 = Fold16(x2, k512, _mm_loadu_si128(v + 2));
            x3 = Fold16(x3, k512, _mm_loadu_si128(v + 3));
        }
        const __m128i k128 = Load128(FOLD_BY_128);
        x = Fold16(Fold16(Fold16(x0, k128, x1), k128, x2), k128, x3);
    }
    return ~FinishFolding(x, p, nLength);
}

// GCC 12's AVX-512 headers fill "don't care" lanes from a self-initialised
// variable, which its own uninitialised-use analysis then reports.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
CRC32_TARGET_VPCLMUL inline __m512i Fold64(__m512i x, __m512i k, __m512i y) {
    // 0x96: three-way exclusive or.
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00), _mm512_clmulepi64_epi128(x, k, 0x11), y,
                                     0x96);
}

CRC32_TARGET_VPCLMUL uint32_t UpdateVpclmul(uint32_t dwCrc, const uint8_t* p, size_t nLength) {
    if (nLength < 256) return UpdatePclmul(dwCrc, p, nLength);
    const auto* v = reinterpret_cast<const __m512i*>(p);
    const __m512i reg = _mm512_inserti32x4(_mm512_setzero_si512(), _mm_cvtsi32_si128(int(~dwCrc)), 0);
    __m512i x0 = _mm512_xor_si512(_mm512_loadu_si512(v), reg), x1 = _mm512_loadu_si512(v + 1),
            x2 = _mm512_loadu_si512(v + 2), x3 = _mm512_loadu_si512(v + 3);
    p += 256;
    nLength -= 256;
    const __m512i k2048 = _mm512_broadcast_i32x4(Load128(FOLD_BY_2048));
    for (; nLength >= 256; nLength -= 256, p += 256) {
        v = reinterpret_cast<const __m512i*>(p);
        x0 = Fold64(x0, k2048, _mm512_loadu_si512(v));
        x1 = Fold64(x1, k2048, _mm512_loadu_si512(v + 1));
        x2 = Fold64(x2, k2048, _mm512_loadu_si512(v + 2));
        x3 = Fold64(x3, k2048, _mm512_loadu_si512(v + 3));
    }
    // Each 64-byte register lies 512 bits before the next.
    const __m512i k512 = _mm512_broadcast_i32x4(Load128(FOLD_BY_512));
    __m512i x = Fold64(Fold64(Fold64(x0, k512, x1), k512, x2), k512, x3);
    for (; nLength >= 64; nLength -= 64, p += 64) x = Fold64(x, k512, _mm512_loadu_si512(p));
    // The first three lanes folded onto the last, which the zero pair keeps as is.
    const __m512i kLanes = _mm512_load_si512(FOLD_LANES);
    const __m512i y = _mm512_xor_si512(_mm512_clmulepi64_epi128(x, kLanes, 0x00), _mm512_clmulepi64_epi128(x, kLanes, 0x11));
    const __m128i x128 = _mm_xor_si128(_mm_xor_si128(_mm512_castsi512_si128(y), _mm512_extracti32x4_epi32(y, 1)),
                                       _mm_xor_si128(_mm512_extracti32x4_epi32(y, 2), _mm512_extracti32x4_epi32(x, 3)));
    const uint32_t dwReg = FinishFolding(x128, p, nLength);
    // Leave the upper vector state clean: with it dirty, the caller's next
    // legacy SSE code runs far slower (a third slower measured here).
    _mm256_zeroupper();
    return ~dwReg;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

struct SCpuFeatures {
    bool bPclmul = false;
    bool bVpclmul = false;
};

SCpuFeatures DetectCpu() {
    SCpuFeatures f;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
    const bool bSse41 = c & (1u << 19), bPclmul = c & (1u << 1), bOsXsave = c & (1u << 27);
    f.bPclmul = bSse41 && bPclmul;
    if (!f.bPclmul || !bOsXsave || !__get_cpuid_count(7, 0, &a, &b, &c, &d)) return f;
    const bool bAvx512f = b & (1u << 16), bAvx512vl = b & (1u << 31), bAvx2 = b & (1u << 5),
               bVpclmul = c & (1u << 10);
    // The system must save the vector state it switches: SSE, AVX, the mask
    // and both halves of the upper 512-bit registers.
    uint32_t dwXcr0Lo = 0, dwXcr0Hi = 0;
    __asm__ volatile("xgetbv" : "=a"(dwXcr0Lo), "=d"(dwXcr0Hi) : "c"(0));
    const bool bOsZmm = (dwXcr0Lo & 0xE6u) == 0xE6u;
    f.bVpclmul = bAvx512f && bAvx512vl && bAvx2 && bVpclmul && bOsZmm;
    return f;
}
#endif  // CRC32_HAVE_FOLDING

using Crc32Fn = uint32_t (*)(uint32_t, const uint8_t*, size_t);

Crc32Fn PathFunction(Crc32Path path) {
    switch (path) {
#if CRC32_HAVE_FOLDING
    case Crc32Path::Vpclmul: return &UpdateVpclmul;
    case Crc32Path::Pclmul: return &UpdatePclmul;
#endif
    default: return &UpdateSliced;
    }
}

uint32_t ChooseAndUpdate(uint32_t dwCrc, const uint8_t* p, size_t nLength);

// Constant-initialised, so a CRC taken from another static's constructor
// finds it ready; the first call replaces it with the chosen form. Racing
// first calls all store the same pointer.
std::atomic<Crc32Fn> s_pfnCrc32{&ChooseAndUpdate};

uint32_t ChooseAndUpdate(uint32_t dwCrc, const uint8_t* p, size_t nLength) {
    const Crc32Fn pfn = PathFunction(Crc32ChosenPath());
    s_pfnCrc32.store(pfn, std::memory_order_relaxed);
    return pfn(dwCrc, p, nLength);
}
}  // namespace

uint32_t Crc32Bytewise(const void* pData, size_t nLength) {
    const auto* p = static_cast<const uint8_t*>(pData);
    uint32_t dwReg = 0xFFFFFFFFu;
    for (size_t i = 0; i < nLength; ++i) dwReg = (dwReg >> 8) ^ s_crc32Table[(dwReg ^ p[i]) & 0xFF];
    return ~dwReg;
}

uint32_t Crc32Update(uint32_t dwCrc, const void* pData, size_t nLength) {
    return s_pfnCrc32.load(std::memory_order_relaxed)(dwCrc, static_cast<const uint8_t*>(pData), nLength);
}

uint32_t Crc32(const void* pData, size_t nLength) { return Crc32Update(0, pData, nLength); }

bool Crc32PathSupported(Crc32Path path) {
    switch (path) {
    case Crc32Path::Sliced: return true;
#if CRC32_HAVE_FOLDING
    case Crc32Path::Pclmul: return DetectCpu().bPclmul;
    case Crc32Path::Vpclmul: return DetectCpu().bVpclmul;
#endif
    default: return false;
    }
}

Crc32Path Crc32ChosenPath() {
    for (const Crc32Path path : {Crc32Path::Vpclmul, Crc32Path::Pclmul})
        if (Crc32PathSupported(path)) return path;
    return Crc32Path::Sliced;
}

const char* Crc32PathName(Crc32Path path) {
    switch (path) {
    case Crc32Path::Sliced: return "sliced";
    case Crc32Path::Pclmul: return "pclmul";
    case Crc32Path::Vpclmul: return "vpclmul";
    }
    return "?";
}

uint32_t Crc32UpdateOn(Crc32Path path, uint32_t dwCrc, const void* pData, size_t nLength) {
    return PathFunction(path)(dwCrc, static_cast<const uint8_t*>(pData), nLength);
}
