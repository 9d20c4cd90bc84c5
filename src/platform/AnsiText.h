// Byte strings of the ANSI code page: letter case, searches that step over
// double-byte characters, a path's directory and file name, and the ";"-list
// split. The C run time's share of the platform; header-only, and it calls
// nothing but OsIsDbcsLeadByte, so the logger may use it while it holds its
// lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/OsSystem.h"

// ASCII capitals to small letters; every other byte unchanged.
inline char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// The texts' forms lower-case single-byte characters only. A double-byte
// character is left whole: its trail byte may have a capital's code (0x83
// 0x51), and lowering it would name another character, so another file.
inline void LowerAscii(char* psz) {
    for (char* p = psz; *p; ++p) {
        if (!OsIsDbcsLeadByte(uint8_t(*p))) {
            *p = LowerAscii(*p);
        } else if (p[1]) {
            ++p;
        }
    }
}

inline void LowerAscii(std::string& str) {
    for (size_t i = 0; i < str.size(); ++i) {
        if (!OsIsDbcsLeadByte(uint8_t(str[i])))
            str[i] = LowerAscii(str[i]);
        else if (i + 1 < str.size())
            ++i;
    }
}

// First `ch` in a text, stepping over double-byte characters (a trail byte is
// never taken for it); null if none.
inline const char* FindCharMb(const char* pszText, char ch) {
    for (const char* p = pszText; *p; ++p) {
        if (*p == ch) return p;
        if (OsIsDbcsLeadByte(uint8_t(*p)) && p[1]) ++p;
    }
    return nullptr;
}

// Last `ch` in a text, stepping over double-byte characters; null if none.
inline const char* FindLastCharMb(const char* pszText, char ch) {
    const char* pszLast = nullptr;
    for (const char* p = pszText; *p; ++p) {
        if (*p == ch)
            pszLast = p;
        else if (OsIsDbcsLeadByte(uint8_t(*p)) && p[1])
            ++p;
    }
    return pszLast;
}

// A fixed-size text field's text: up to its first zero byte, never past its size.
inline std::string TextOf(const char* pszField, size_t nSize) {
    size_t n = 0;
    while (n < nSize && pszField[n]) ++n;
    return std::string(pszField, n);
}

// A path's file name: what follows its last backslash, or the whole path when
// it has none. A trail byte with the backslash's code is part of its
// character, not a separator.
inline const char* PathFileName(const char* pszPath) {
    const char* pszSlash = FindLastCharMb(pszPath, '\\');
    return pszSlash ? pszSlash + 1 : pszPath;
}
inline char* PathFileName(char* pszPath) { return pszPath + (PathFileName(static_cast<const char*>(pszPath)) - pszPath); }

// The text before a path's last backslash; the whole path when it has none.
inline std::string GetPathDir(const char* pszPath) {
    const char* pszName = PathFileName(pszPath);
    return pszName == pszPath ? std::string(pszPath) : std::string(pszPath, pszName - 1);
}

// Whole-text comparison ignoring ASCII letter case, stepping over double-byte
// characters (whose bytes compare exactly).
inline bool EqualNoCaseMb(const char* pszA, const char* pszB) {
    while (*pszA && *pszB) {
        // A lead byte at the end has no trail: it compares as a byte of its
        // own (it is no letter), so two equal texts never differ there.
        if (OsIsDbcsLeadByte(uint8_t(*pszA)) && pszA[1]) {
            if (pszA[0] != pszB[0] || pszA[1] != pszB[1]) return false;
            pszA += 2;
            pszB += 2;
            continue;
        }
        if (LowerAscii(*pszA) != LowerAscii(*pszB)) return false;
        ++pszA;
        ++pszB;
    }
    return *pszA == *pszB;
}

// Appends the pieces of the text between separators, in order, leaving out
// empty ones; returns the number of entries the list holds afterwards.
inline int SplitText(const std::string& strText, std::vector<std::string>& vecList, char chSeparator) {
    size_t nStart = 0;
    while (nStart <= strText.size()) {
        size_t nEnd = strText.find(chSeparator, nStart);
        if (nEnd == std::string::npos) nEnd = strText.size();
        if (nEnd > nStart) vecList.push_back(strText.substr(nStart, nEnd - nStart));
        nStart = nEnd + 1;
    }
    return int(vecList.size());
}
