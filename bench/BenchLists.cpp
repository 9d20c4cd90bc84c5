/*
 * Writes the menu, store and extension list files that the load benchmarks read, and provides
 * small timing helpers and a guard that silences standard output. WriteBenchLists builds every
 * record in memory, encodes each list with a trailer, and writes it out. CQuietStdout points the
 * stdout descriptor at /dev/null for its lifetime and restores it on destruction.
 */
#include "BenchLists.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "ListEncoder.h"

namespace {
CPackageInfo Package(uint32_t dwId) {
    CPackageInfo info = MakePackage(dwId, "Package " + std::to_string(dwId),
                                    "D:\\Games\\Packages\\Package" + std::to_string(dwId));
    info.LargeUrl.AssignText("http://img/large.png", 20);
    return info;
}
}  // namespace

SListFiles WriteBenchLists(const std::string& strBase, uint32_t dwRecords) {
    SListFiles files{strBase + "PkgMenuList.dat", strBase + "PkgMenuListEx.dat", strBase + "PkgStoreList.dat"};
    std::vector<CPackageInfo> vecMenu, vecStore;
    std::vector<CPackageExInfo> vecEx;
    vecMenu.reserve(dwRecords);
    vecStore.reserve(dwRecords);
    vecEx.reserve(dwRecords);
    for (uint32_t i = 0; i < dwRecords; ++i) {
        vecMenu.push_back(Package(i));
        vecStore.push_back(Package(dwRecords + i));
        // Even i names the menu id i and odd i names the store id N+i; with N=4 the ids are 0, 5,
        // 2, 7.
        const uint32_t dwId = i % 2 == 0 ? i : dwRecords + i;
        vecEx.push_back(MakePackageEx(dwId, "Package " + std::to_string(dwId),
                                      "1=2;2=V:\\VDisk\\" + std::to_string(dwId) + ";7=1;10=menu text"));
    }
    // A failed write returns empty names, and files already written stay on disk.
    if (!WriteBinaryFile(files.strMenu, WithTrailer(EncodePackageList(vecMenu))) ||
        !WriteBinaryFile(files.strStore, WithTrailer(EncodePackageList(vecStore))) ||
        !WriteBinaryFile(files.strEx, WithTrailer(EncodePackageExList(vecEx))))
        return SListFiles();
    return files;
}

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double Median(std::vector<double> vec) {
    std::sort(vec.begin(), vec.end());
    // For an even count this takes the upper middle: {1,2,3,4} gives vec[2] = 3.
    return vec.empty() ? 0 : vec[vec.size() / 2];
}

CQuietStdout::CQuietStdout() {
    // Flushing first sends text already buffered to the real stdout before the redirect.
    fflush(stdout);
    // If dup fails this holds -1, and the destructor then skips the restore.
    m_fdSaved = dup(STDOUT_FILENO);
    const int fdNull = open("/dev/null", O_WRONLY);
    if (fdNull >= 0) {
        dup2(fdNull, STDOUT_FILENO);
        close(fdNull);
    }
}

CQuietStdout::~CQuietStdout() {
    // Flushing here sends text written while quiet to /dev/null rather than to the restored
    // stdout.
    fflush(stdout);
    if (m_fdSaved >= 0) {
        dup2(m_fdSaved, STDOUT_FILENO);
        close(m_fdSaved);
    }
}
