// A slot's text as logmon prints it. The ring is writable by every process of
// the host's user, so a slot may hold any bytes; a terminal would act on
// control bytes (retitle, clear the screen, move the cursor, fake a second
// line). Each such byte is shown as \xHH instead: C0 controls, DEL, and the
// two-byte UTF-8 form of a C1 control (C2 80 to C2 9F, which some terminals
// honour as CSI and the like). The line's own final newline stays as it is.
// Other bytes pass unchanged: they are the host's ANSI code page text.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

inline std::string VisibleText(const char* pszText) {
    size_t nLength = strlen(pszText);
    const bool bNewline = nLength > 0 && pszText[nLength - 1] == '\n';
    if (bNewline) --nLength;
    std::string str;
    str.reserve(nLength + 1);
    auto fnEscape = [&str](unsigned char b) {
        static const char s_szHex[] = "0123456789abcdef";
        str += "\\x";
        str += s_szHex[b >> 4];
        str += s_szHex[b & 15];
    };
    for (size_t i = 0; i < nLength; ++i) {
        const auto b = static_cast<unsigned char>(pszText[i]);
        if (b < 0x20 || b == 0x7f) {
            fnEscape(b);
        } else if (b == 0xc2 && i + 1 < nLength && static_cast<unsigned char>(pszText[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(pszText[i + 1]) <= 0x9f) {
            fnEscape(b);
            fnEscape(static_cast<unsigned char>(pszText[++i]));
        } else {
            str += char(b);
        }
    }
    if (bNewline) str += '\n';
    return str;
}
