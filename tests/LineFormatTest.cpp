// The plain formatter of log messages against the C library's vsnprintf: the
// same bytes for every plain format, cut at every room, and a refusal (so
// that vsnprintf runs) for everything else.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "log/LineFormat.h"

namespace {
// The text Plain gives back when FormatPlain answers with a negative count, so refusals compare as
// plain strings.
constexpr const char* REFUSED = "<refused>";

// Fills nRoom + 1 bytes with '#' so that a text without its terminating zero byte shows up as a
// stray '#', then keeps only the n bytes FormatPlain reports.
std::string Plain(size_t nRoom, const char* pszFormat, ...) {
    std::string str(nRoom + 1, '#');
    va_list args;
    va_start(args, pszFormat);
    const int n = FormatPlain(str.data(), nRoom, pszFormat, args);
    va_end(args);
    if (n < 0) return REFUSED;
    EXPECT_EQ(0, str[size_t(n)]) << pszFormat << ": no NUL after the text";
    str.resize(size_t(n));
    return str;
}

// Gives vsnprintf nRoom + 1 bytes, terminator included, so it keeps at most nRoom characters; at
// room 3, "42|-1" becomes "42|", the cut Plain must match.
std::string Printf(size_t nRoom, const char* pszFormat, ...) {
    std::string str(nRoom + 1, '#');
    va_list args;
    va_start(args, pszFormat);
    vsnprintf(str.data(), nRoom + 1, pszFormat, args);
    va_end(args);
    // vsnprintf ends its text with a zero byte within the size it is given, so the text ends at
    // the first zero byte; at room 0 it is empty.
    str.resize(str.find('\0') == std::string::npos ? nRoom : str.find('\0'));
    return str;
}

// Runs one format with its arguments through both, at every room from 0 to
// past the whole text.
#define EXPECT_SAME_AS_PRINTF(fmt, ...)                                                  \
    do {                                                                                 \
        const size_t nWhole = Printf(4096, fmt, __VA_ARGS__).size();                     \
        for (size_t nRoom = 0; nRoom <= nWhole + 2; ++nRoom)                             \
            ASSERT_EQ(Printf(nRoom, fmt, __VA_ARGS__), Plain(nRoom, fmt, __VA_ARGS__))   \
                << fmt << " in a room of " << nRoom;                                     \
    } while (0)
}  // namespace

// Only bare conversions, the l length and %% appear here; '\xe9' reaches %c as an int, possibly
// negative, and both sides must print the single byte of its unsigned char value.
TEST(LineFormat, PlainFormatsGiveWhatPrintfGivesAtEveryCut) {
    EXPECT_SAME_AS_PRINTF("no conversion at all%s", "");
    EXPECT_SAME_AS_PRINTF("%d|%d|%d|%d|%d", 0, -1, 42, INT_MAX, INT_MIN);
    EXPECT_SAME_AS_PRINTF("%i and %u and %u", -7, 0u, UINT_MAX);
    EXPECT_SAME_AS_PRINTF("%x %X %x %X", 0u, 0xABCDEFu, 0xdeadbeefu, UINT_MAX);
    EXPECT_SAME_AS_PRINTF("%ld %ld %ld %li", 0L, -1L, LONG_MAX, LONG_MIN);
    EXPECT_SAME_AS_PRINTF("%lu %lx %lX", ULONG_MAX, ULONG_MAX, 0x1234ABCDul);
    EXPECT_SAME_AS_PRINTF("100%% of %c%c%c", 'a', 'b', '\xe9');
    EXPECT_SAME_AS_PRINTF("[%s][%s]", "", "c:\\games\\client\\data\\PkgMenuList.dat_");
    EXPECT_SAME_AS_PRINTF("LoadFile(%s) CRC error. nBytesRead:%d, nRead:%d, LastError:%d", "c:\\x.dat", 1024, -3, 5);
    EXPECT_SAME_AS_PRINTF("PkgId(%d), PkgName(%s), PkgPath(%s), PkgType(%d)", 101, "Alpha", "(null)", -1);
}

// Flags, widths, precisions, ll, floating point, pointers, wide strings, a null %s and a lone
// trailing % each make FormatPlain answer negative.
TEST(LineFormat, EverythingElseIsLeftToPrintf) {
    const char* pszNull = nullptr;
    EXPECT_EQ(REFUSED, Plain(100, "%5d", 1));
    EXPECT_EQ(REFUSED, Plain(100, "%-3s|", "a"));
    EXPECT_EQ(REFUSED, Plain(100, "%.2s", "abc"));
    EXPECT_EQ(REFUSED, Plain(100, "%08x", 1u));
    EXPECT_EQ(REFUSED, Plain(100, "%+d", 1));
    EXPECT_EQ(REFUSED, Plain(100, "%lld", 1LL));
    EXPECT_EQ(REFUSED, Plain(100, "%f", 1.5));
    EXPECT_EQ(REFUSED, Plain(100, "%p", static_cast<void*>(nullptr)));
    EXPECT_EQ(REFUSED, Plain(100, "%ls", L"w"));
    EXPECT_EQ(REFUSED, Plain(100, "a %d then %s", 1, pszNull));  // printf's own text for null
    EXPECT_EQ(REFUSED, Plain(100, "ends in %", 0));
}
