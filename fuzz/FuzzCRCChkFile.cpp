// CCRCChkFile over arbitrary file contents: open, measure and read as the
// loaders do; Read must accept exactly the files whose trailer matches, and
// ReadWithTrailer (the working copy's read) must agree with it.
//
// The file is an in-memory one (memfd) created once and rewritten in place
// per input, opened by its /proc path like any other file: a temporary file
// written, closed and reopened per input held the target to a few hundred
// executions a second.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include "datafile/CRCChkFile.h"

namespace {
struct SMemFile {
    int fd = -1;
    std::string strPath;
    SMemFile() {
        fd = memfd_create("fuzz-crcchk", MFD_CLOEXEC);
        if (fd < 0) abort();
        strPath = "/proc/self/fd/" + std::to_string(fd);
    }
    void Rewrite(const uint8_t* pData, size_t nSize) {
        if (ftruncate(fd, off_t(nSize)) != 0) abort();
        if (nSize && pwrite(fd, pData, nSize, 0) != ssize_t(nSize)) abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    static SMemFile s_file;
    s_file.Rewrite(pData, nSize);

    bool bShouldMatch = false;
    const uint64_t nPayload = nSize >= 4 ? nSize - 4 : nSize;
    if (nSize >= 4 && nPayload > 0) {
        const uint8_t* t = pData + nPayload;
        const uint32_t dwStored = uint32_t(t[0]) | uint32_t(t[1]) << 8 | uint32_t(t[2]) << 16 | uint32_t(t[3]) << 24;
        // zlib as the oracle: another implementation, and not instrumented.
        bShouldMatch = dwStored == uint32_t(crc32(0, pData, uInt(nPayload)));
    }
    const uint32_t dwExpected = bShouldMatch ? uint32_t(nPayload) : 0u;

    CCRCChkFile file;
    if (!file.Open(s_file.strPath.c_str(), CFile::modeRead | CFile::shareExclusive)) abort();
    const uint64_t nLength = file.GetLength();
    if (nLength != nPayload) __builtin_trap();
    std::vector<uint8_t> vecBuf(size_t(nLength) + 4);
    // Both reads from the start of the file, as each of their callers reads.
    for (const bool bWithTrailer : {false, true}) {
        if (file.Seek(0, CFile::begin) != 0) __builtin_trap();
        const uint32_t dwRead = bWithTrailer ? file.ReadWithTrailer(vecBuf.data(), uint32_t(nLength))
                                             : file.Read(vecBuf.data(), uint32_t(nLength));
        if (dwRead != dwExpected) __builtin_trap();
        // What was accepted is the file's payload, byte for byte.
        if (dwRead && memcmp(vecBuf.data(), pData, dwRead) != 0) __builtin_trap();
    }
    file.Close();
    return 0;
}
