// A file of a payload followed by the CRC-32 of that payload.
//
//   offset 0   n bytes  payload
//   offset n   4 bytes  CRC-32 of bytes 0..n-1, least significant byte first
//
// No header, magic or length: the payload length is the file length less 4.
// The trailer is little-endian though the list payloads are big-endian.
#pragma once

#include <cstdint>

#include "platform/OsFile.h"

constexpr uint32_t CRC_TRAILER_SIZE = 4;

// The trailer's bytes, least significant first, and back: the one place
// that knows its byte order.
inline uint32_t DecodeCrcTrailer(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void EncodeCrcTrailer(uint32_t dwCrc, uint8_t* p) {
    p[0] = uint8_t(dwCrc);
    p[1] = uint8_t(dwCrc >> 8);
    p[2] = uint8_t(dwCrc >> 16);
    p[3] = uint8_t(dwCrc >> 24);
}

class CCRCChkFile : public CFile {
public:
    ~CCRCChkFile() override = default;

    // Opens; on failure resets the file's attributes to normal and tries once
    // more. Non-zero on success, 0 on failure; never raises.
    int Open(const char* pszPath, uint32_t dwFlags, CFileException* pError = nullptr) override;
    // Payload length: the file length less 4, or the whole length when the
    // file is shorter than 4 bytes. Raises CFileException.
    uint64_t GetLength() const override;
    // Reads n payload bytes and the 4 trailer bytes after them in one go; n
    // when both were read and the trailer matches, else 0. Never raises.
    uint32_t Read(void* pBuf, uint32_t dwCount) override;
    // What a checked read found, for a caller that tells a file being
    // rewritten from a damaged one, and both from a device that failed: how
    // many bytes it got, payload and trailer together, the CRC of the
    // payload when it got them all, and the system's code when a read call
    // failed (0 when the reads ran to the end of the file).
    struct SFound {
        uint32_t dwGot = 0;
        uint32_t dwCrc = 0;
        uint32_t dwError = 0;
        uint32_t dwTrailer = 0;  // the trailer, when it got it whole
    };
    // Reads n payload bytes and the 4 trailer bytes after them into pBuf
    // (n + 4 bytes), checked as Read checks them: n when the trailer matches,
    // else 0. For a caller that writes the same bytes out again, trailer and
    // all, without a second CRC pass. Never raises.
    uint32_t ReadWithTrailer(void* pBuf, uint32_t dwCount, SFound* pFound = nullptr);
    // Reads dwCount payload bytes of `file` from its position and the 4
    // trailer bytes after them, a bounded window at a time, checked as Read
    // checks them: dwCount when the trailer matches, else 0, with what was
    // found. Nothing of the payload is kept: for a file held open to be read
    // again afterwards. Raises std::bad_alloc for its window only.
    // With pSame, the same bytes of pSame are read beside them from its
    // position and compared: *pbSame false, and the check given up (0), at
    // the first difference.
    static uint32_t CheckPayload(CFile& file, uint32_t dwCount, SFound* pFound = nullptr, CFile* pSame = nullptr,
                                 bool* pbSame = nullptr);

    // One check as CheckPayload makes it, fed the reads of a file's payload
    // and trailer in their order by whoever makes them: CheckPayload, or a
    // list's window that checks a list as its records are decoded
    // (ListFile.h), so that one pass over the file does both.
    class CCheck {
    public:
        // dwCount payload bytes, then the trailer; with pSame, every read is
        // compared with the same bytes of pSame, read from its position.
        CCheck(uint32_t dwCount, CFile* pSame) : m_dwCount(dwCount), m_pSame(pSame) {}
        // The bytes still to read, payload and trailer; 0 once over.
        uint32_t Left() const { return m_bOver ? 0 : m_dwCount + CRC_TRAILER_SIZE - m_found.dwGot; }
        // The room Take needs at pOther: pSame is read and compared a piece
        // of this size at a time, whatever the read's.
        static constexpr uint32_t SAME_PIECE = uint32_t(256) << 10;
        // The next read: dwGot bytes at p of the dwWanted asked for (at most
        // Left()); pOther has room for SAME_PIECE of pSame's. False once the check
        // is over: the read came short or ended the file, or pSame differs
        // (the bytes at p are then not the checked file's).
        bool Take(const uint8_t* p, uint32_t dwGot, uint32_t dwWanted, uint8_t* pOther);
        // Whether pSame read otherwise: the check is over.
        bool Differs() const { return !m_bSame; }
        // A read raised: the check is over, the device named.
        void Failed(const CFileException& e);
        // What CheckPayload returns, and what it found.
        uint32_t Result(SFound* pFound, bool* pbSame) const;

    private:
        uint32_t m_dwCount;
        CFile* m_pSame;
        SFound m_found;
        uint32_t m_dwCrc = 0;
        uint8_t m_abTrailer[CRC_TRAILER_SIZE] = {};
        uint32_t m_dwTrailerGot = 0;
        bool m_bSame = true;
        bool m_bOver = false;
    };
    // Opens as the platform's file class does, without Open's retry: the
    // attributes of a file this library only copies are not its to reset.
    int OpenOnce(const char* pszPath, uint32_t dwFlags) { return CFile::Open(pszPath, dwFlags, nullptr); }
    // Writes the payload, its trailer, and ends the file there. Errors of the
    // two writes are swallowed; one of the length setting is raised.
    void Write(const void* pBuf, uint32_t dwCount) override;
};
