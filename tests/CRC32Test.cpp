#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "datafile/CRC32.h"

namespace {
uint32_t ZlibCrc(const uint8_t* p, size_t n) {
    // zlib takes uInt lengths; feed it in pieces so any size is fine.
    uLong crc = crc32(0L, Z_NULL, 0);
    while (n) {
        const uInt nStep = n > (1u << 30) ? (1u << 30) : uInt(n);
        crc = crc32(crc, p, nStep);
        p += nStep;
        n -= nStep;
    }
    return uint32_t(crc);
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t dwSeed) {
    std::mt19937 rng(dwSeed);
    std::vector<uint8_t> vec(n);
    for (auto& b : vec) b = uint8_t(rng());
    return vec;
}
}  // namespace

const Crc32Path ALL_PATHS[] = {Crc32Path::Sliced, Crc32Path::Pclmul, Crc32Path::Vpclmul};

TEST(CRC32Test, KnownVectors) {
    const struct {
        std::string strInput;
        uint32_t dwCrc;
    } aCases[] = {
        {"", 0x00000000u},
        {"123456789", 0xCBF43926u},
        {std::string(4, '\0'), 0x2144DF1Cu},  // an empty list's payload: trailer bytes 1C DF 44 21
        {"a", 0xE8B7BE43u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
        {std::string(32, '\xFF'), 0xFF6CAB0Bu},
    };
    for (const auto& c : aCases) {
        EXPECT_EQ(c.dwCrc, Crc32Bytewise(c.strInput.data(), c.strInput.size())) << c.strInput.size();
        EXPECT_EQ(c.dwCrc, Crc32(c.strInput.data(), c.strInput.size())) << c.strInput.size();
        for (const Crc32Path path : ALL_PATHS) {
            if (!Crc32PathSupported(path)) continue;
            EXPECT_EQ(c.dwCrc, Crc32UpdateOn(path, 0, c.strInput.data(), c.strInput.size()))
                << Crc32PathName(path) << " " << c.strInput.size();
        }
    }
}

TEST(CRC32Test, TableEntriesAreThePublishedOnes) {
    EXPECT_EQ(0x00000000u, s_crc32Table[0]);
    EXPECT_EQ(0x2D02EF8Du, s_crc32Table[255]);
    // Every entry, against zlib's table and against one divided out bit by bit
    // here at run time (the build checks entries 1 and 128 already).
    const z_crc_t* pZlibTable = get_crc_table();
    volatile uint32_t dwPoly = 0xEDB88320u;  // read at run time: nothing folded at build time
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? dwPoly : 0u);
        EXPECT_EQ(c, s_crc32Table[i]) << i;
        EXPECT_EQ(uint32_t(pZlibTable[i]), s_crc32Table[i]) << i;
    }
}

// Crc32 as callers see it (the chosen form): every length and starting
// alignment exercises a different split into blocks and a tail.
TEST(CRC32Test, ChosenPathEqualsBytewiseAndZlibForEveryShortLengthAndAlignment) {
    const std::vector<uint8_t> vec = RandomBytes(320 + 16, 1);
    for (size_t nStart = 0; nStart < 16; ++nStart)
        for (size_t n = 0; n <= 320; ++n) {
            const uint8_t* p = vec.data() + nStart;
            const uint32_t dwRef = Crc32Bytewise(p, n);
            ASSERT_EQ(dwRef, Crc32(p, n)) << "start " << nStart << " length " << n;
            ASSERT_EQ(dwRef, ZlibCrc(p, n)) << "start " << nStart << " length " << n;
        }
}

TEST(CRC32Test, ChosenPathEqualsBytewiseAndZlibOnLargeBuffers) {
    for (const size_t n : {size_t(4096), size_t(65537), size_t(1) << 20, (size_t(4) << 20) + 3}) {
        const std::vector<uint8_t> vec = RandomBytes(n, uint32_t(n));
        const uint32_t dwZlib = ZlibCrc(vec.data(), n);
        EXPECT_EQ(dwZlib, Crc32(vec.data(), n)) << n;
        EXPECT_EQ(dwZlib, Crc32Bytewise(vec.data(), n)) << n;
    }
}

TEST(CRC32Test, DetectsEverySingleBitFlip) {
    std::vector<uint8_t> vec = RandomBytes(64, 7);
    const uint32_t dwOrig = Crc32(vec.data(), vec.size());
    for (size_t nBit = 0; nBit < vec.size() * 8; ++nBit) {
        vec[nBit / 8] ^= uint8_t(1u << (nBit % 8));
        ASSERT_NE(dwOrig, Crc32(vec.data(), vec.size())) << nBit;
        vec[nBit / 8] ^= uint8_t(1u << (nBit % 8));
    }
}

// Each form through the seam, against zlib. The folding forms switch between
// 16-, 64- and 256-byte strides, a reduction and a table tail, so every length
// up to a few strides at every alignment of a cache line meets each seam.
class CRC32PathTest : public ::testing::TestWithParam<Crc32Path> {
protected:
    void SetUp() override {
        if (!Crc32PathSupported(GetParam()))
            GTEST_SKIP() << "this CPU (or its operating system) lacks " << Crc32PathName(GetParam());
    }
    uint32_t Crc(uint32_t dwCrc, const uint8_t* p, size_t n) const { return Crc32UpdateOn(GetParam(), dwCrc, p, n); }
};

TEST_P(CRC32PathTest, EqualsZlibForEveryLengthAndAlignment) {
    const std::vector<uint8_t> vec = RandomBytes(1100 + 64, 3);
    for (size_t nStart = 0; nStart < 64; ++nStart)
        for (size_t n = 0; n <= 1100; ++n) {
            const uint8_t* p = vec.data() + nStart;
            ASSERT_EQ(ZlibCrc(p, n), Crc(0, p, n)) << "start " << nStart << " length " << n;
        }
}

TEST_P(CRC32PathTest, EqualsZlibOnLargeBuffers) {
    for (const size_t n : {size_t(4096), size_t(65537), size_t(1) << 20, (size_t(4) << 20) + 3}) {
        const std::vector<uint8_t> vec = RandomBytes(n + 1, uint32_t(n));
        for (const size_t nStart : {size_t(0), size_t(1)})
            EXPECT_EQ(ZlibCrc(vec.data() + nStart, n), Crc(0, vec.data() + nStart, n)) << n << " at " << nStart;
    }
}

// Patterns a random buffer hardly ever shows: all zeros and all ones keep
// products at their extremes, where a dropped carry-less bit would show.
TEST_P(CRC32PathTest, EqualsZlibOnUniformBuffers) {
    for (const uint8_t b : {uint8_t(0x00), uint8_t(0xFF), uint8_t(0x80)}) {
        const std::vector<uint8_t> vec(5000, b);
        for (const size_t n : {size_t(16), size_t(64), size_t(256), size_t(1000), size_t(5000)})
            EXPECT_EQ(ZlibCrc(vec.data(), n), Crc(0, vec.data(), n)) << int(b) << " x " << n;
    }
}

// A CRC continued over the second part of a split equals the CRC of the whole,
// wherever the split falls against the strides.
TEST_P(CRC32PathTest, SplitUpdatesEqualOneUpdate) {
    const std::vector<uint8_t> vec = RandomBytes(3000, 5);
    const uint32_t dwWhole = ZlibCrc(vec.data(), vec.size());
    for (const size_t nSplit : {0, 1, 3, 15, 16, 17, 63, 64, 65, 255, 256, 257, 1000, 2743, 2999, 3000}) {
        const uint32_t dwFirst = Crc(0, vec.data(), nSplit);
        ASSERT_EQ(dwWhole, Crc(dwFirst, vec.data() + nSplit, vec.size() - nSplit)) << "split at " << nSplit;
    }
    // Many small pieces, each shorter than a stride, then one long one.
    uint32_t dwCrc = 0;
    size_t nDone = 0;
    for (size_t nPiece = 1; nDone + nPiece <= 1500; nDone += nPiece, ++nPiece) dwCrc = Crc(dwCrc, vec.data() + nDone, nPiece);
    EXPECT_EQ(dwWhole, Crc(dwCrc, vec.data() + nDone, vec.size() - nDone));
}

INSTANTIATE_TEST_SUITE_P(AllPaths, CRC32PathTest, ::testing::ValuesIn(ALL_PATHS),
                         [](const ::testing::TestParamInfo<Crc32Path>& info) {
                             return std::string(Crc32PathName(info.param));
                         });

TEST(CRC32Test, ChoosesTheFastestSupportedPath) {
    const Crc32Path chosen = Crc32ChosenPath();
    ASSERT_TRUE(Crc32PathSupported(chosen));
    for (const Crc32Path path : ALL_PATHS) {
        if (int(path) > int(chosen)) {
            EXPECT_FALSE(Crc32PathSupported(path)) << Crc32PathName(path);
        }
    }
}

// The form is chosen on first use; several threads may make that first call
// together (each test runs in its own process under ctest, so this one does).
TEST(CRC32Test, ConcurrentFirstCallsAgree) {
    const std::vector<uint8_t> vec = RandomBytes(100000, 9);
    const uint32_t dwExpected = ZlibCrc(vec.data(), vec.size());
    std::vector<uint32_t> vecGot(4, 0);
    std::vector<std::thread> vecThreads;
    for (size_t i = 0; i < vecGot.size(); ++i)
        vecThreads.emplace_back([&, i] { vecGot[i] = Crc32(vec.data(), vec.size()); });
    for (auto& t : vecThreads) t.join();
    for (const uint32_t dw : vecGot) EXPECT_EQ(dwExpected, dw);
}
