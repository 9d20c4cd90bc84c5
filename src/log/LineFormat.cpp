/*
 * Formats a log message in one walk over the format. Literal runs between percent signs are copied
 * as they stand, each conversion is read by PlainConversion, and its argument is written through
 * COut, which clips every write to the room given. Any conversion outside the plain set, or a null
 * %s argument, ends the walk with -1.
 */
#include "log/LineFormat.h"

#include <cstdint>
#include <cstring>

namespace {
// The conversion at p (just after '%'): its letter, with bLong for an 'l'
// before it; 0 for anything FormatPlain leaves to vsnprintf.
char PlainConversion(const char*& p, bool& bLong) {
    // On return p still points at the letter, and the caller steps past it. "%l%" gives 0 because
    // bLong is set.
    bLong = *p == 'l';
    if (bLong) ++p;
    switch (*p) {
        case 'd': case 'i': case 'u': case 'x': case 'X': return *p;
        case 's': case 'c': case '%': return bLong ? 0 : *p;  // %ls, %lc: wide
        default: return 0;
    }
}

// A bounded output cursor: m_nUsed never passes m_nRoom, so a long message is cut rather than
// overrunning the buffer. End writes its NUL one byte past the room.
class COut {
public:
    COut(char* pszOut, size_t nRoom) : m_psz(pszOut), m_nRoom(nRoom) {}
    bool Full() const { return m_nUsed == m_nRoom; }
    void Put(const char* p, size_t n) {
        if (n > m_nRoom - m_nUsed) n = m_nRoom - m_nUsed;
        memcpy(m_psz + m_nUsed, p, n);
        m_nUsed += n;
    }
    void Number(unsigned long long qValue, unsigned nBase, bool bUpper, bool bNegative) {
        const char* pszDigits = bUpper ? "0123456789ABCDEF" : "0123456789abcdef";
        char acDigits[24];
        size_t n = sizeof(acDigits);
        // Digits are filled from the end of acDigits backwards. 24 bytes hold the 20 decimal
        // digits of the largest value plus a sign. For example, 255 in base 16 gives "ff".
        do {
            acDigits[--n] = pszDigits[nBase == 16 ? qValue & 15 : qValue % 10];
            qValue = nBase == 16 ? qValue >> 4 : qValue / 10;
        } while (qValue);
        if (bNegative) acDigits[--n] = '-';
        Put(acDigits + n, sizeof(acDigits) - n);
    }
    size_t End() {
        m_psz[m_nUsed] = 0;
        return m_nUsed;
    }

private:
    char* m_psz;
    size_t m_nRoom;
    size_t m_nUsed = 0;
};
}  // namespace

int FormatPlain(char* pszOut, size_t nRoom, const char* pszFormat, va_list args) {
    COut out(pszOut, nRoom);
    for (const char* p = pszFormat; *p;) {
        const char* pPercent = strchr(p, '%');
        if (!pPercent) pPercent = p + strlen(p);
        out.Put(p, size_t(pPercent - p));
        p = pPercent;
        if (!*p) break;
        ++p;
        bool bLong;
        const char c = PlainConversion(p, bLong);
        if (!c) return -1;
        ++p;
        switch (c) {
            case '%': out.Put("%", 1); break;
            case 'c': {
                const char ch = char(va_arg(args, int));
                out.Put(&ch, 1);
                break;
            }
            case 's': {
                // A null pointer prints as the C library chooses: leave it to it.
                const char* psz = va_arg(args, const char*);
                if (!psz) return -1;
                out.Put(psz, strlen(psz));
                break;
            }
            case 'd':
            case 'i': {
                const long long q = bLong ? va_arg(args, long) : va_arg(args, int);
                // The magnitude is taken in unsigned arithmetic, so the most negative value does
                // not overflow. For example, -42 becomes 42 with bNegative set and prints as
                // "-42".
                out.Number(q < 0 ? 0ull - static_cast<unsigned long long>(q) : static_cast<unsigned long long>(q), 10,
                           false, q < 0);
                break;
            }
            default: {  // u, x, X
                const unsigned long long q = bLong ? va_arg(args, unsigned long) : va_arg(args, unsigned);
                out.Number(q, c == 'u' ? 10 : 16, c == 'X', false);
                break;
            }
        }
    }
    // The count is of characters kept after clipping, not the length the whole message would have
    // had.
    return int(out.End());
}
