// An output of the logger: it takes finished lines and puts them somewhere.
//
// The logger hands every line that passed its level mask to each of its sinks
// in turn, under the logger lock, and tries each alone: an exception from one
// sink is stopped there and the line still reaches the others. A sink calls
// only the platform and the C library.
#pragma once

#include <cstdint>

#include "platform/OsSystem.h"

// One finished line: its text (tags, message, "\n", then a NUL), the text's
// length without the NUL, its level and the local time read for it.
struct SLogLine {
    const char* pszText;
    uint32_t nLength;
    uint32_t dwLevel;
    const SLocalTime& st;
};

class CLogSink {
public:
    CLogSink() = default;
    CLogSink(const CLogSink&) = delete;
    CLogSink& operator=(const CLogSink&) = delete;

    // Called under the logger lock. May raise; the logger stops it.
    virtual void Write(const SLogLine& line) = 0;
    // Gives back whatever the sink holds of the system (files, mappings,
    // handles, heap blocks). Called under the logger lock when the library
    // unloads; the sink may be opened again afterwards. Never raises.
    virtual void Release() {}

protected:
    ~CLogSink() = default;  // sinks are members of the logger, never deleted through this
};

// Standard output, through a function the logger is given (tests capture it).
class CConsoleSink final : public CLogSink {
public:
    explicit CConsoleSink(void (*pfnStdout)(const char*)) : m_pfnStdout(pfnStdout) {}
    void Write(const SLogLine& line) override { m_pfnStdout(line.pszText); }

private:
    void (*const m_pfnStdout)(const char*);
};

// The debugger output.
class CDebuggerSink final : public CLogSink {
public:
    void Write(const SLogLine& line) override { OsOutputDebugString(line.pszText); }
};
