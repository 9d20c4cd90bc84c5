// The daily log file and its retention.
//
// Each local date has its own file, <Log dir>\<name>YYYYMMDD.log, where
// <name> comes from the lower-case host file name (DailyLogName): host.exe
// writes host20210315.log on 15 March 2021. The file is opened for appending
// with sharing for reading and writing (processes of the same host path
// append to the same file), and each line is written in text mode (CR LF on
// disk) and flushed at once. At each change of date, the first line of the
// process included, the old file is closed, the host's daily files older
// than the days kept are deleted, and the new date's file is opened; an open
// that fails is not tried again until the date changes.
//
// Everything here runs under the logger lock: touched by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "log/LogSink.h"
#include "platform/OsFile.h"
#include "platform/OsTypes.h"

class CDailyFile final : public CLogSink {
public:
    CDailyFile(int nKeepDays, int64_t (*pfnUnixTime)()) : m_nKeepDays(nKeepDays), m_pfnUnixTime(pfnUnixTime) {}

    // Where the files go: the log directory (empty: no file) and the host
    // executable's lower-case path, whole (empty when it could not be read:
    // no file either). Starts again from "no date yet": the next line runs
    // retention and opens its date's file.
    void SetHost(const std::string& strLogDir, const char* pszHostPathLower);

    void Write(const SLogLine& line) override { WriteDailyFile(line.st, line.pszText); }
    // Closes the file and frees the texts. SetHost makes it usable again.
    void Release() override;

    // The file step, given the line's local time: at a change of date (the
    // first file line included) closes the old file, runs retention and opens
    // the new date's file; then appends the line to the open file, if any.
    void WriteDailyFile(const SLocalTime& st, const char* pszLine);
    // Deletes this host's daily files (<name>YYYYMMDD.log, see DailyLogName)
    // dated more than nDays before now.
    void PurgeOldLogs(int nDays);
    const std::string& GetLogDir() const { return m_strLogDir; }
    bool IsOpen() const { return m_logFile.IsOpen(); }
    // Lower-case host executable path, whole or from its last backslash
    // ("\host.exe"; "" when it has none).
    const char* GetHostModulePath(bool bWhole) const;

private:
    const int m_nKeepDays;
    int64_t (*const m_pfnUnixTime)();
    std::string m_strLogDir;
    char m_szModulePath[HOST_PATH_BUFFER] = "";
    char m_szFileDate[32] = "";  // date name of the open file, or of the last open tried
    char m_szNowDate[32] = "";
    uint64_t m_qFileDate = 0;  // year, month and day of m_szFileDate, once it is set
    CTextAppendFile m_logFile;  // the daily file of m_szFileDate, when its open succeeded
};

// Name of a host's daily file for one date name ("20210315.log") or for a
// pattern ("*.log"): every ".exe" of the lower-case host file name replaced by
// it, or, for a name with no ".exe" (a POSIX executable, host.com), the name
// followed by it; so every host's files carry the date and are pruned.
std::string DailyLogName(const std::string& strHostName, const char* pszDateName);

// The date name of the daily file a line written at nUnixTime goes to, by the
// local date ("20210315.log"); "" when the system cannot tell the date.
std::string DailyLogDateName(int64_t nUnixTime);

// The full paths of strHostName's daily files in strLogDir dated more than
// nDays before nNow: what retention deletes at the host's next change of
// date. Raises std::bad_alloc only.
void FindExpiredDailyFiles(const std::string& strLogDir, const std::string& strHostName, int64_t nNow, int nDays,
                           std::vector<std::string>& vecPaths);

// Adds to vecList the full paths (dir, backslash, name as stored) of the
// entries of pszDir that match any of the ";"-separated wildcard patterns, in
// pattern order; "." and ".." are left out. Empty patterns are skipped.
void FindFiles(std::vector<std::string>& vecList, const char* pszDir, const char* pszPatterns);
