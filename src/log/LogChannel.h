// The live log channel: a ring of 127 lines in named shared memory.
//
// Block "Global<channel>.mem", 131072 bytes, little-endian:
//   offset 0       4     reserved, 0
//   offset 4       4     nNextSlot: slot the next line takes, 0 to 126
//   offset 8       4     claims so far, modulo RING_CLAIM_WRAP (0 from a writer that does not count)
//   offset 12+1020*i     slot i (i = 0..126):
//                  4     dwLevel: the line's level
//                  1016  szText: the line, newline included, NUL, zeros
//   offset 129552  1520  reserved, 0
// Event "Global<channel>.evt", auto-reset: set once per posted line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "log/LogSink.h"

constexpr uint32_t RING_BLOCK_SIZE = 0x20000;
constexpr uint32_t RING_SLOTS = 127;
constexpr uint32_t RING_SLOT_SIZE = 1020;
constexpr uint32_t RING_TEXT_SIZE = RING_SLOT_SIZE - 4;
constexpr uint32_t RING_HEADER_SIZE = 12;
// The claim count at offset 8 wraps at a multiple of the slot count, so that
// its remainder by 127 stays in step with nNextSlot.
constexpr uint32_t RING_CLAIM_WRAP = RING_SLOTS << 25;

struct SRingSlot {
    uint32_t dwLevel;
    char szText[RING_TEXT_SIZE];
};

struct SRingHeader {
    uint32_t dwReserved0;
    uint32_t nNextSlot;
    uint32_t dwReserved1;
    SRingSlot aSlots[RING_SLOTS];
};

static_assert(sizeof(SRingSlot) == RING_SLOT_SIZE, "slot layout");
static_assert(sizeof(SRingHeader) == RING_HEADER_SIZE + RING_SLOTS * RING_SLOT_SIZE, "ring layout");
static_assert(sizeof(SRingHeader) + 1520 == RING_BLOCK_SIZE, "block layout");

class CSharedMemory;
class CNamedEvent;

// The names of a channel's two objects, "Global<channel>.mem" and
// "Global<channel>.evt", cut to the buffer. The writer and every tool that
// looks for a channel take them from here.
constexpr size_t LOG_CHANNEL_OBJECT_NAME = 128;
void LogChannelObjectNames(const char* pszChannel, char (&szBlock)[LOG_CHANNEL_OBJECT_NAME],
                           char (&szEvent)[LOG_CHANNEL_OBJECT_NAME]);

// The logger's channel output. Opened by the logger when it opens its
// outputs; closed (Release) only when the library unloads.
class CLogChannel final : public CLogSink {
public:
    CLogChannel() = default;
    ~CLogChannel();  // releases what this process holds

    // Creates or opens both objects for the channel name ("\host"), maps the
    // block and zero-fills it. 1 on success; 0 leaves the channel off.
    int Open(const char* pszName);
    // Unmaps the block and closes both objects, each when present.
    void Close();
    void Write(const SLogLine& line) override { Post(line.pszText, line.nLength, line.dwLevel); }
    void Release() override { Close(); }
    // Writes one line with its level into the next slot and sets the event.
    // Does nothing while the channel is off. Called under the logger lock.
    void Post(const char* pszLine, uint32_t dwLevel);
    // The same for a line whose length (without its NUL) the caller knows.
    void Post(const char* pszLine, size_t nLength, uint32_t dwLevel);

    bool IsOn() const { return m_pRing != nullptr; }

    CNamedEvent* m_hEvent = nullptr;
    CSharedMemory* m_hMapping = nullptr;
    void* m_pView = nullptr;
    SRingHeader* m_pRing = nullptr;
};
