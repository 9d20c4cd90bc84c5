#include "log/Logger.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "log/LineFormat.h"
#include "platform/AnsiText.h"
#include "platform/NeverDestroyed.h"
#include "platform/OsFile.h"

namespace {
// Guards only the first creation of the process-wide logger. Made on first use:
// the module entry may log before this file's static objects are built.
CCriticalSection& CreateLock() {
    static TNeverDestroyed<CCriticalSection> s_csCreate;
    return s_csCreate.Get();
}
std::atomic<CLogger*> s_pLogger{nullptr};  // constant-initialised: null before any code runs

// How many bytes of the text fit in nMax without splitting a double-byte
// character: a lead byte whose trail byte would not fit is left out with it.
// The channel name was cut at 62 bytes whatever stood there, so a name could
// end in half a character, which names another object than the whole one.
size_t FitCharacters(const char* pszText, size_t nMax) {
    size_t n = 0;
    while (pszText[n]) {
        const size_t nChar = OsIsDbcsLeadByte(uint8_t(pszText[n])) && pszText[n + 1] ? 2 : 1;
        if (n + nChar > nMax) break;
        n += nChar;
    }
    return n;
}

// Appends a formatted piece at nPos, never past LOG_LINE_TEXT characters.
uint32_t AppendCut(char* pszLine, uint32_t nPos, const char* pszFormat, va_list args) {
    const uint32_t nRoom = LOG_LINE_TEXT - nPos;
    va_list argsPlain;
    va_copy(argsPlain, args);
    const int nPlain = FormatPlain(pszLine + nPos, nRoom, pszFormat, argsPlain);
    va_end(argsPlain);
    if (nPlain >= 0) return nPos + uint32_t(nPlain);
    const int n = vsnprintf(pszLine + nPos, size_t(nRoom) + 1, pszFormat, args);
    if (n < 0) {
        pszLine[nPos] = 0;
        return nPos;
    }
    return nPos + (uint32_t(n) < nRoom ? uint32_t(n) : nRoom);
}

uint32_t AppendCutf(char* pszLine, uint32_t nPos, const char* pszFormat, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
uint32_t AppendCutf(char* pszLine, uint32_t nPos, const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    nPos = AppendCut(pszLine, nPos, pszFormat, args);
    va_end(args);
    return nPos;
}

// The time, thread and level tags are built by hand: each printf call sets up
// a string stream first, and the four of them cost as much as the message.
// The bytes are those of "%0*u" and "%0*x" with the same widths.
struct STagBuilder {
    char acText[64];
    uint32_t nLength = 0;

    void Char(char c) { acText[nLength++] = c; }
    void Text(const char* psz) {
        while (*psz) acText[nLength++] = *psz++;
    }
    // The base is a constant so that no division instruction is left.
    template <uint32_t nBase>
    void Digits(uint32_t dwValue, uint32_t nMinWidth) {
        static const char s_szDigits[] = "0123456789abcdef";
        char acDigits[16];
        uint32_t n = 0;
        do {
            acDigits[n++] = s_szDigits[dwValue % nBase];
            dwValue /= nBase;
        } while (dwValue);
        for (; n < nMinWidth; --nMinWidth) acText[nLength++] = '0';
        while (n) acText[nLength++] = acDigits[--n];
    }
    // Appends the tag at nPos, cut as every piece of the line is.
    uint32_t AppendTo(char* pszLine, uint32_t nPos) const {
        const uint32_t nRoom = LOG_LINE_TEXT - nPos;
        const uint32_t n = nLength < nRoom ? nLength : nRoom;
        memcpy(pszLine + nPos, acText, n);
        pszLine[nPos + n] = 0;
        return nPos + n;
    }
};
}  // namespace

const char* LogLevelName(uint32_t dwLevel) {
    switch (dwLevel) {
        case Startup: return "Startup";
        case Shutdown: return "Shutdown";
        case Info: return "Info";
        case Warning: return "Warning";
        case Trace: return "Trace";
        case Error: return "Error";
        case Debug: return "Debug";
        default: return "Unkown";
    }
}

void LogChannelNameOf(const char* pszHostPath, char (&szChannel)[LOG_CHANNEL_NAME]) {
    // Only the name's first characters count: a copy of them, lowered.
    char szName[LOG_CHANNEL_NAME * 2] = "";
    strncpy(szName, PathFileName(pszHostPath), sizeof(szName) - 1);
    LowerAscii(szName);
    if (const char* pszDot = FindCharMb(szName, '.')) szName[pszDot - szName] = 0;
    const size_t nName = FitCharacters(szName, LOG_CHANNEL_NAME - 2);
    snprintf(szChannel, sizeof(szChannel), "\\%.*s", int(nName), szName);
}

std::string LogChannelNameOf(const char* pszHostPath) {
    char szChannel[LOG_CHANNEL_NAME];
    LogChannelNameOf(pszHostPath, szChannel);
    return szChannel;
}

std::string HostLogDirOf(const char* pszHostPath) {
    const size_t nDir = size_t(PathFileName(pszHostPath) - pszHostPath);
    std::string strDir;
    strDir.reserve(nDir + 3);
    strDir.assign(pszHostPath, nDir);
    if (OsPathsIgnoreCase()) LowerAscii(strDir);
    return strDir += "Log";
}

std::string HostLogNameOf(const char* pszHostPath) {
    std::string strName = PathFileName(pszHostPath);
    LowerAscii(strName);
    return strName;
}

CLogger* CLogger::Instance() {
    CLogger* pLogger = s_pLogger.load(std::memory_order_acquire);
    if (pLogger) return pLogger;
    CScopedLock lock(CreateLock());
    pLogger = s_pLogger.load(std::memory_order_relaxed);
    if (!pLogger) {
        // In static storage rather than on the heap: building it can never
        // fail for want of memory, and it is never destroyed (lines may come
        // from static destructors of the host after the library's own are gone).
        static TNeverDestroyed<CLogger> s_logger{SLogConfig()};
        pLogger = &s_logger.Get();
        s_pLogger.store(pLogger, std::memory_order_release);  // published only once built
    }
    return pLogger;
}

void CLogger::ReleaseAtUnload() {
    if (CLogger* pLogger = s_pLogger.load(std::memory_order_acquire)) pLogger->Release();
}

int CLogger::ReadHostPath(char* pszPath, uint32_t dwSize) const {
    if (m_config.strHostPath.empty()) return OsGetModuleFileName(pszPath, dwSize) != 0 ? 1 : 0;
    if (m_config.strHostPath.size() >= dwSize) {
        pszPath[0] = 0;
        return 0;
    }
    memcpy(pszPath, m_config.strHostPath.data(), m_config.strHostPath.size());
    pszPath[m_config.strHostPath.size()] = 0;
    return 1;
}

CLogger::CLogger(const SLogConfig& config)
    : m_dwOutput(config.dwOutput),
      m_dwPrefix(config.dwPrefix),
      m_dwLevelMask(config.dwLevelMask),
      m_config(config),
      m_console(config.pfnStdout),
      m_dailyFile(config.nKeepDays, config.pfnUnixTime) {
    if (m_dwOutput & OutConsole) m_apSinks[m_nSinks++] = &m_console;
    if (m_dwOutput & OutDebugger) m_apSinks[m_nSinks++] = &m_debugger;
    if (m_dwOutput & OutFile) m_apSinks[m_nSinks++] = &m_dailyFile;
    if (m_dwOutput & OutChannel) m_apSinks[m_nSinks++] = &m_channel;
    OpenOutputs();
}

CLogger::~CLogger() = default;

void CLogger::OpenOutputs() {
    m_bOutputsOpen = true;
    m_szChannelName[0] = 0;
    char szPath[HOST_PATH_BUFFER] = "";
    // A host path that does not fit is no path: cut, it named a parent
    // folder's Log and a shortened file and channel name. Without it there
    // is no log directory (so no daily file) and no channel.
    if (!ReadHostPath(szPath, sizeof(szPath))) {
        m_dailyFile.SetHost(std::string(), "");
        return;
    }
    char szLower[HOST_PATH_BUFFER];
    memcpy(szLower, szPath, sizeof(szLower));
    LowerAscii(szLower);
    std::string strLogDir;
    try {
        strLogDir = HostLogDirOf(szPath);
    } catch (...) {  // no memory for the folder's name: no daily file
        strLogDir.clear();
    }
    if (!strLogDir.empty()) OsCreateDirectory(strLogDir.c_str());
    m_dailyFile.SetHost(strLogDir, szLower);
    LogChannelNameOf(szPath, m_szChannelName);
    // Only a logger that posts opens the channel (the defaults post): a logger
    // built without the channel must not wipe the ring of the host's others.
    if (m_dwOutput & OutChannel) m_channel.Open(m_szChannelName);
}

void CLogger::Release() {
    CScopedLock lock(m_csLock);
    // Every output, chosen or not: each gives back what it holds, or nothing.
    m_console.Release();
    m_debugger.Release();
    m_dailyFile.Release();
    m_channel.Release();
    std::string().swap(m_strFile);  // clear() would keep the block
    m_bOutputsOpen = false;
}

void CLogger::SetCallSite(const char* pszFile, int nLine) {
    // Only the call-site tag ever shows the record; without it (the default)
    // every log call would take the lock twice and copy a text for nothing.
    // The prefix bits never change, so they are read without the lock.
    if (!(m_dwPrefix & PrefixCallSite)) return;
    CScopedLock lock(m_csLock);
    try {
        m_strFile = pszFile ? pszFile : "";
    } catch (...) {
        m_strFile.clear();
    }
    m_nLine = nLine;
}

void CLogger::Write(uint32_t dwLevel, const char* pszFormat, va_list args) {
    if ((dwLevel & m_dwLevelMask) == 0) return;
    CScopedLock lock(m_csLock);
    if (!m_bOutputsOpen) OpenOutputs();
    SLocalTime st{};
    m_config.pfnLocalTime(st);

    uint32_t nPos = 0;
    m_szLine[0] = 0;
    STagBuilder tags;
    if (m_dwPrefix & PrefixTime) {
        tags.Char('[');
        tags.Digits<10>(st.wHour, 2);
        tags.Char(':');
        tags.Digits<10>(st.wMinute, 2);
        tags.Char(':');
        tags.Digits<10>(st.wSecond, 2);
        tags.Char('.');
        tags.Digits<10>(st.wMilliseconds, 3);
        tags.Text("]|");
    }
    if (m_dwPrefix & PrefixThread) {
        tags.Char('[');
        tags.Digits<16>(m_config.pfnThreadId(), 4);
        tags.Text("]|");
    }
    if (m_dwPrefix & PrefixCallSite) {
        // The call site may be of any length: through the cutting printf.
        nPos = tags.AppendTo(m_szLine, nPos);
        tags.nLength = 0;
        nPos = AppendCutf(m_szLine, nPos, "[%s:%d]|", m_strFile.c_str(), m_nLine);
    }
    tags.Char('[');
    tags.Text(LogLevelName(dwLevel));
    tags.Text("]|");
    nPos = tags.AppendTo(m_szLine, nPos);
    nPos = AppendCut(m_szLine, nPos, pszFormat, args);
    m_szLine[nPos] = '\n';
    m_szLine[nPos + 1] = 0;

    // Each output is tried alone: one that fails must not keep the line from the others.
    const SLogLine line{m_szLine, nPos + 1, dwLevel, st};
    for (uint32_t i = 0; i < m_nSinks; ++i) {
        try {
            m_apSinks[i]->Write(line);
        } catch (...) {
        }
    }
}

void LogPrint(uint32_t dwLevel, const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    CLogger::Instance()->Write(dwLevel, pszFormat, args);
    va_end(args);
}
