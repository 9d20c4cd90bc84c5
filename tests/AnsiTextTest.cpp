// Letter case and searches over ANSI byte strings: the edges of the capital
// range, and double-byte characters whose trail byte has a letter's code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/AnsiText.h"
#include "platform/OsSystem.h"

namespace {
// Lead bytes 0x81 to 0xFE while it lives, as the common double-byte code
// pages have them, or none of the bytes these texts hold (only 0xFF, whatever
// the system's code page); then the backend's own answer again.
struct SLeadBytes {
    explicit SLeadBytes(bool bLeadBytes) {
        if (bLeadBytes)
            OsSetDbcsLeadByteRange(0x81, 0xFE);
        else
            OsSetDbcsLeadByteRange(0xFF, 0xFF);
    }
    ~SLeadBytes() { OsSetDbcsLeadByteRange(1, 0); }
};
}  // namespace

TEST(AnsiTextTest, LowerAsciiLowersCapitalsOnly) {
    const struct {
        char c;
        char cLower;
    } aCases[] = {
        {'@', '@'}, {'A', 'a'}, {'M', 'm'}, {'Z', 'z'}, {'[', '['},   {'`', '`'},       {'a', 'a'},
        {'z', 'z'}, {'{', '{'}, {'0', '0'}, {'\0', '\0'}, {'\xC1', '\xC1'}, {'\xDA', '\xDA'},  // capitals' codes + 0x80
    };
    const SLeadBytes lead(false);
    for (const auto& c : aCases) {
        EXPECT_EQ(c.cLower, LowerAscii(c.c)) << int(uint8_t(c.c));
        std::string str(1, c.c);
        LowerAscii(str);
        EXPECT_EQ(std::string(1, c.cLower), str) << int(uint8_t(c.c));
    }
}

TEST(AnsiTextTest, LowerAsciiKeepsDoubleByteCharactersWhole) {
    const struct {
        bool bLeadBytes;
        std::string strText;
        std::string strLower;
    } aCases[] = {
        {false, "AZ@[`{az", "az@[`{az"},
        {true, "\x83Q", "\x83Q"},                // trail byte 'Q' belongs to its character
        {true, "A\x83QZ\x83Z", "a\x83Qz\x83Z"},  // single-byte capitals around them still lowered
        {true, "\x83\x83Q", "\x83\x83q"},        // a lead byte as trail: the 'Q' after is on its own
        {true, "AB\x83", "ab\x83"},              // a lead byte at the end has no trail
        {false, "\x83Q", "\x83q"},               // without lead bytes 0x83 is a character of its own
    };
    for (const auto& c : aCases) {
        const SLeadBytes lead(c.bLeadBytes);
        std::string str = c.strText;
        LowerAscii(str);
        EXPECT_EQ(c.strLower, str) << c.strText;
        std::vector<char> vec(c.strText.begin(), c.strText.end());
        vec.push_back('\0');
        LowerAscii(vec.data());
        EXPECT_EQ(c.strLower, std::string(vec.data())) << c.strText;
    }
}

TEST(AnsiTextTest, EqualNoCaseMbIgnoresTheCaseOfLettersOnly) {
    const struct {
        bool bLeadBytes;
        const char* pszA;
        const char* pszB;
        bool bEqual;
    } aCases[] = {
        {false, "HalvexView.exe", "halvexview.EXE", true},
        {false, "AZ", "az", true},
        {false, "az", "AZ", true},
        {false, "@", "`", false},  // 0x40 and 0x60: one bit apart, not letters
        {false, "[", "{", false},  // 0x5B and 0x7B likewise
        {false, "Z", "[", false},
        {false, "abc", "abd", false},
        {false, "abc", "ab", false},
        {false, "ab", "abc", false},
        {false, "", "", true},
        {false, "\xC1", "\xE1", false},         // codes of 'A' and 'a' plus 0x80: not letters
        {true, "\x83Q", "\x83q", false},        // trail bytes compare exactly
        {true, "\x83QA", "\x83Qa", true},       // the letter after the character ignores case
        {true, "\x83Q", "\x84Q", false},        // lead bytes compare exactly
        {true, "ab\x83", "AB\x83", true},       // a lead byte at the end
        {false, "\x83Q", "\x83q", true},        // without lead bytes the 'Q' is a letter of its own
    };
    for (const auto& c : aCases) {
        const SLeadBytes lead(c.bLeadBytes);
        EXPECT_EQ(c.bEqual, EqualNoCaseMb(c.pszA, c.pszB)) << c.pszA << " | " << c.pszB;
        EXPECT_EQ(c.bEqual, EqualNoCaseMb(c.pszB, c.pszA)) << c.pszB << " | " << c.pszA;
    }
}

TEST(AnsiTextTest, SearchesStepOverTrailBytes) {
    const SLeadBytes lead(true);
    const char* pszPath = "C:\\\x83\\dir\\\x83\\";  // two characters whose trail byte is a backslash
    EXPECT_EQ(pszPath + 2, FindCharMb(pszPath, '\\'));
    EXPECT_EQ(pszPath + 8, FindLastCharMb(pszPath, '\\'));
    EXPECT_EQ(nullptr, FindCharMb("\x83\\", '\\'));
    EXPECT_EQ(nullptr, FindLastCharMb("\x83\\", '\\'));
}

// A path cut at its last backslash: directory and file name. A trail byte
// with the backslash's code (0x95 0x5C) is no separator.
TEST(AnsiTextTest, PathSplitsAtItsLastBackslashOnly) {
    SLeadBytes lead(true);
    const struct {
        const char* pszPath;
        const char* pszDir;
        const char* pszName;
    } aCases[] = {
        {"C:\\Apps\\Host.exe", "C:\\Apps", "Host.exe"},
        {"C:\\Apps\\\x95\x5cHost.exe", "C:\\Apps", "\x95\x5cHost.exe"},
        {"C:\\\x95\x5c\\Host.exe", "C:\\\x95\x5c", "Host.exe"},
        {"C:\\Apps\\", "C:\\Apps", ""},
        {"\\Host.exe", "", "Host.exe"},
        {"Host.exe", "Host.exe", "Host.exe"},  // no backslash: the whole path either way
        {"\x95\x5cHost.exe", "\x95\x5cHost.exe", "\x95\x5cHost.exe"},
        {"", "", ""},
    };
    for (const auto& c : aCases) {
        EXPECT_EQ(c.pszDir, GetPathDir(c.pszPath)) << c.pszPath;
        EXPECT_STREQ(c.pszName, PathFileName(c.pszPath)) << c.pszPath;
    }
}
