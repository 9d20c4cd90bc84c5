// The standard CRC-32 (reflected polynomial 0xEDB88320, preset and final XOR
// 0xFFFFFFFF); check value over "123456789" is 0xCBF43926.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

constexpr uint32_t CRC32_POLY = 0xEDB88320u;  // 0x04C11DB7, bit-reflected

constexpr std::array<uint32_t, 256> MakeCrc32Table(uint32_t dwPoly) {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ dwPoly : c >> 1;
        table[i] = c;
    }
    return table;
}

inline constexpr std::array<uint32_t, 256> s_crc32Table = MakeCrc32Table(CRC32_POLY);  // no first-use race
static_assert(s_crc32Table[1] == 0x77073096u && s_crc32Table[128] == 0xEDB88320u, "CRC-32 table");

// One table step per byte: the reference form.
uint32_t Crc32Bytewise(const void* pData, size_t nLength);

// The same CRC through the fastest form this CPU runs; equal to
// Crc32Bytewise for every input, at any alignment. Safe from any thread,
// also before static objects are constructed (the form is chosen on first
// use and never torn down).
uint32_t Crc32(const void* pData, size_t nLength);

// Continues a CRC: Crc32Update(Crc32(a), b) == Crc32(a followed by b), and
// Crc32Update(0, b) == Crc32(b).
uint32_t Crc32Update(uint32_t dwCrc, const void* pData, size_t nLength);

// The forms behind Crc32, slowest first. Sliced is eight table lookups per
// eight bytes and runs everywhere; the folding forms multiply without carries
// over 16 (Pclmul) or 64 (Vpclmul, with AVX-512) bytes at once.
enum class Crc32Path { Sliced, Pclmul, Vpclmul };

// Whether this CPU and the operating system run the form.
bool Crc32PathSupported(Crc32Path path);

// The form Crc32 uses here: the last supported one.
Crc32Path Crc32ChosenPath();

const char* Crc32PathName(Crc32Path path);

// Runs one form regardless of the choice, for tests and benchmarks; the
// caller makes sure it is supported (an unsupported form faults).
uint32_t Crc32UpdateOn(Crc32Path path, uint32_t dwCrc, const void* pData, size_t nLength);
