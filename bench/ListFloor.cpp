#include "ListFloor.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace {
bool WriteCopy(const uint8_t* pData, size_t nSize, const char* pszCopy) {
    const std::string strTemp = std::string(pszCopy) + ".floor";
    const int fd = open(strTemp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t nDone = 0;
    while (nDone < nSize) {
        const ssize_t n = write(fd, pData + nDone, nSize - nDone);
        if (n <= 0) break;
        nDone += size_t(n);
    }
    const bool bClosed = close(fd) == 0;
    return nDone == nSize && bClosed && rename(strTemp.c_str(), pszCopy) == 0;
}
}  // namespace

bool ReadAndZlibCheckFile(const std::string& strNativePath, const char* pszCopy) {
    const int fd = open(strNativePath.c_str(), O_RDONLY);
    if (fd < 0) return false;
    const off_t nSize = lseek(fd, 0, SEEK_END);
    lseek(fd, 0, SEEK_SET);
    if (nSize < 4) {
        close(fd);
        return false;
    }
    std::unique_ptr<uint8_t[]> pBuffer(new uint8_t[size_t(nSize)]);
    size_t nDone = 0;
    while (nDone < size_t(nSize)) {
        const ssize_t n = read(fd, pBuffer.get() + nDone, size_t(nSize) - nDone);
        if (n <= 0) break;
        nDone += size_t(n);
    }
    close(fd);
    if (nDone != size_t(nSize)) return false;
    const uint8_t* pTrailer = pBuffer.get() + nSize - 4;
    const uint32_t dwStored = pTrailer[0] | pTrailer[1] << 8 | pTrailer[2] << 16 | uint32_t(pTrailer[3]) << 24;
    if (crc32(0, pBuffer.get(), uInt(nSize - 4)) != dwStored) return false;
    return !pszCopy || WriteCopy(pBuffer.get(), size_t(nSize), pszCopy);
}

std::string NativePath(std::string strPath) {
    std::replace(strPath.begin(), strPath.end(), '\\', '/');
    return strPath;
}
