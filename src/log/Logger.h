// The process-wide logger: level mask, line format and outputs.
//
// A line is: optional time tag "[hh:mm:ss.mmm]|", optional thread tag
// "[%04x]|", optional call-site tag "[file:line]|", the level tag "[Name]|",
// the message, "\n". It goes, in this order, to the sinks its output bits
// choose: standard output, the debugger output, the daily file (DailyFile.h)
// and the live channel (LogChannel.h); each is tried alone.
//
// Locks: the logger lock is the innermost lock of the library. While it is
// held the logger calls only the platform and the C library, so any caller
// may log while holding a lock of its own.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#include "log/DailyFile.h"
#include "log/LogChannel.h"
#include "log/LogSink.h"
#include "platform/OsSync.h"
#include "platform/OsSystem.h"

enum LogLevel : uint32_t {
    Startup = 1,
    Shutdown = 2,
    Info = 4,
    Warning = 8,
    Trace = 16,
    Error = 32,
    Debug = 64,
};

enum LogOutput : uint32_t {
    OutConsole = 1,
    OutFile = 2,
    OutChannel = 8,
    OutDebugger = 16,
};

enum LogPrefix : uint32_t {
    PrefixTime = 1,
    PrefixThread = 2,
    PrefixCallSite = 4,
};

// Line buffer: at most LOG_LINE_TEXT characters, then "\n" and NUL.
constexpr uint32_t LOG_LINE_BUFFER = 2044;
constexpr uint32_t LOG_LINE_TEXT = LOG_LINE_BUFFER - 2;
// The channel name: a backslash, up to 62 characters of name, NUL.
constexpr uint32_t LOG_CHANNEL_NAME = 64;

// The names a host's logger takes from the host's path (backslash form). The
// logger derives them here, and so does every tool that looks for what a host
// writes (pkglist doctor, logmon): they are never derived a second time.
//
// The channel: a backslash and the lower-case file name up to its first dot,
// cut to whole characters within LOG_CHANNEL_NAME - 2 bytes: Host.Exe gives
// "\host". A bare name ("host", "\host") gives the same. The buffer's form
// never raises.
void LogChannelNameOf(const char* pszHostPath, char (&szChannel)[LOG_CHANNEL_NAME]);
std::string LogChannelNameOf(const char* pszHostPath);
// The daily files' folder: the host's folder, backslash included, then "Log";
// the folder lower-cased where names ignore case, else in its true case (or
// the folder would not be found again). Raises std::bad_alloc only.
std::string HostLogDirOf(const char* pszHostPath);
// The host's lower-case file name, which names its daily files (DailyLogName).
std::string HostLogNameOf(const char* pszHostPath);

// Constant name of a level: one of the seven names, or "Unkown" for any other
// value (the misspelling is what monitors and log readers match on).
const char* LogLevelName(uint32_t dwLevel);

// Everything a logger takes from its surroundings. The process-wide logger
// uses the defaults; tests build their own logger with other values.
struct SLogConfig {
    uint32_t dwOutput = OutConsole | OutFile | 4 | OutChannel;  // 15: the bit 4 selects nothing
    uint32_t dwPrefix = PrefixTime | PrefixThread;              // 3
    uint32_t dwLevelMask = 63;                                  // every named level but Debug
    int nKeepDays = 30;
    // Host executable path in backslash form; empty: ask the system.
    std::string strHostPath;
    // Clock: the local time of a line, and seconds since 1970 for retention.
    void (*pfnLocalTime)(SLocalTime&) = &OsGetLocalTime;
    int64_t (*pfnUnixTime)() = &OsGetUnixTime;
    // Standard output; tests capture it here.
    void (*pfnStdout)(const char*) = &OsWriteStdout;
    uint32_t (*pfnThreadId)() = &OsGetCurrentThreadId;
};

class CLogger {
public:
    // The one logger of the process, built on first use, never destroyed.
    // Never null.
    static CLogger* Instance();
    // Called by the unload notification while the process goes on, after the
    // module's last line: gives back everything the process-wide logger holds
    // of the system (the daily file, the channel's view, block and event, the
    // heap blocks of its texts), so that a host may unload and load the
    // library for days. The logger object itself stays: a log call after this
    // in the same image opens the outputs again as the first line of a
    // process does (the channel's open wipes the ring, the daily file's first
    // line runs retention). Does nothing when no logger was built.
    static void ReleaseAtUnload();

    explicit CLogger(const SLogConfig& config);
    ~CLogger();
    CLogger(const CLogger&) = delete;
    CLogger& operator=(const CLogger&) = delete;

    // Records the call site shown by the call-site tag; takes the logger lock.
    // Without the call-site tag nothing could show it, and nothing is done.
    void SetCallSite(const char* pszFile, int nLine);

    // Filters by level (without the lock), builds the line and sends it to the
    // outputs under the logger lock. Never raises.
    void Write(uint32_t dwLevel, const char* pszFormat, va_list args);

    // ReleaseAtUnload for this logger; takes the logger lock.
    void Release();

    const std::string& GetLogDir() const { return m_dailyFile.GetLogDir(); }
    const char* GetChannelName() const { return m_szChannelName; }
    CLogChannel& GetChannel() { return m_channel; }
    CDailyFile& GetDailyFile() { return m_dailyFile; }

private:
    // 1 and the whole host path, or 0 and "" when it cannot be read or does
    // not fit dwSize bytes.
    int ReadHostPath(char* pszPath, uint32_t dwSize) const;
    // Takes the names from the host path, creates the log directory and
    // opens the channel. At construction, and after a Release under the lock.
    void OpenOutputs();

    CCriticalSection m_csLock;
    const uint32_t m_dwOutput;
    const uint32_t m_dwPrefix;
    const uint32_t m_dwLevelMask;
    std::string m_strFile;
    int m_nLine = 0;
    CLogChannel m_channel;

    SLogConfig m_config;
    char m_szChannelName[LOG_CHANNEL_NAME] = "";
    bool m_bOutputsOpen = false;  // false from a Release until the next line

    // Process-wide in effect (one logger per process); members so that a test
    // can build a logger of its own. Touched only under m_csLock.
    char m_szLine[LOG_LINE_BUFFER] = "";
    CConsoleSink m_console;
    CDebuggerSink m_debugger;
    CDailyFile m_dailyFile;  // holds the log directory and the host path
    CLogSink* m_apSinks[4] = {};  // the outputs the bits chose, in output order
    uint32_t m_nSinks = 0;
};

// The entry of every log call: formats through CLogger::Instance()->Write.
void LogPrint(uint32_t dwLevel, const char* pszFormat, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// The source file name without its directories, for the call-site tag.
constexpr const char* LogSourceName(const char* pszPath) {
    const char* pszName = pszPath;
    for (const char* p = pszPath; *p; ++p)
        if (*p == '/' || *p == '\\') pszName = p + 1;
    return pszName;
}

// One log call: the call site, then the message, as one statement.
#define LOG_PRINT(level, ...)                                                      \
    do {                                                                           \
        CLogger::Instance()->SetCallSite(LogSourceName(__FILE__), __LINE__);       \
        LogPrint((level), __VA_ARGS__);                                            \
    } while (0)
