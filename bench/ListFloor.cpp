#include "ListFloor.h"

#include <fcntl.h>
#include <isa-l/crc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace {
uint32_t StoredCrc(const uint8_t* pData, size_t nSize) {
    const uint8_t* pTrailer = pData + nSize - 4;
    return pTrailer[0] | pTrailer[1] << 8 | pTrailer[2] << 16 | uint32_t(pTrailer[3]) << 24;
}

bool WriteAll(int fd, const uint8_t* pData, size_t nSize) {
    size_t nDone = 0;
    while (nDone < nSize) {
        const ssize_t n = write(fd, pData + nDone, nSize - nDone);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        nDone += size_t(n);
    }
    return true;
}

// A copy as the load makes its working copies: a new file beside the name,
// written whole by fnFill, closed and renamed over the name. Each floor has
// a temporary of its own, so a leftover of one never meets the other.
template <class TFill>
bool MakeCopy(const char* pszCopy, const char* pszTempSuffix, TFill fnFill) {
    const std::string strTemp = std::string(pszCopy) + pszTempSuffix;
    const int fd = open(strTemp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool bFilled = fnFill(fd);
    const bool bClosed = close(fd) == 0;
    return bFilled && bClosed && rename(strTemp.c_str(), pszCopy) == 0;
}

// The kernel copies the bytes from file to file; they never pass through
// this process. A kernel or file system that refuses before the first byte
// leaves the copy to a write from pData (the file's mapping).
bool CopyInKernel(int fdIn, int fdOut, const uint8_t* pData, size_t nSize) {
    loff_t nOffset = 0;
    while (size_t(nOffset) < nSize) {
        const ssize_t n = copy_file_range(fdIn, &nOffset, fdOut, nullptr, nSize - size_t(nOffset), 0);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        const bool bRefused = n < 0 && nOffset == 0 &&
                              (errno == ENOSYS || errno == EXDEV || errno == EOPNOTSUPP || errno == EINVAL);
        return bRefused && WriteAll(fdOut, pData, nSize);
    }
    return true;
}
}  // namespace

bool ReadAndZlibCheckFile(const std::string& strNativePath, const char* pszCopy) {
    const int fd = open(strNativePath.c_str(), O_RDONLY | O_CLOEXEC);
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
    if (crc32(0, pBuffer.get(), uInt(nSize - 4)) != StoredCrc(pBuffer.get(), size_t(nSize))) return false;
    return !pszCopy ||
           MakeCopy(pszCopy, ".floor", [&](int fdOut) { return WriteAll(fdOut, pBuffer.get(), size_t(nSize)); });
}

bool MapAndIsalCheckFile(const std::string& strNativePath, const char* pszCopy) {
    const int fd = open(strNativePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size < 4) {
        close(fd);
        return false;
    }
    const size_t nSize = size_t(st.st_size);
    void* pMap = mmap(nullptr, nSize, PROT_READ, MAP_PRIVATE, fd, 0);
    if (pMap == MAP_FAILED) {
        close(fd);
        return false;
    }
    const auto* pData = static_cast<const uint8_t*>(pMap);
    bool bOk = crc32_gzip_refl(0, pData, nSize - 4) == StoredCrc(pData, nSize);
    if (bOk && pszCopy)
        bOk = MakeCopy(pszCopy, ".fastfloor", [&](int fdOut) { return CopyInKernel(fd, fdOut, pData, nSize); });
    munmap(pMap, nSize);
    close(fd);
    return bOk;
}

std::string NativePath(std::string strPath) {
    std::replace(strPath.begin(), strPath.end(), '\\', '/');
    return strPath;
}
