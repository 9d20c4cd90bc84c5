/*
 * Tests CLogChannel, which opens a shared block ("Global" + channel + ".mem") and an event
 * (".evt") and posts log lines into the block's ring of slots. Each test gets its own channel name
 * and unlinks it afterwards. The tests read the channel's members directly (m_pRing, m_pView,
 * m_hEvent, m_hMapping) and check the ring state after each Post. That state is nNextSlot, which
 * wraps at 127, the claim count in dwReserved1, and each slot's level and text. Two openers of one
 * name stand for two processes sharing one ring.
 */
#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "LoggerTestSupport.h"
#include "log/LogChannel.h"
#include "platform/OsShared.h"

using namespace logtest;

namespace {
class LogChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Object names are "Global" + m_strChannel + suffix; m_strChannel adds the leading
        // backslash that Open takes.
        m_strName = UniqueChannelName("lc");
        m_strChannel = "\\" + m_strName;
    }
    void TearDown() override { UnlinkChannel(m_strName); }

    std::string EventName() const { return "Global" + m_strChannel + ".evt"; }

    // The slot holds exactly strText, then zeros to its end.
    static void ExpectSlot(const SRingSlot& slot, uint32_t dwLevel, const std::string& strText) {
        EXPECT_EQ(dwLevel, slot.dwLevel);
        // The text must leave room for at least one zero byte.
        ASSERT_LT(strText.size(), sizeof(slot.szText));
        EXPECT_EQ(strText, std::string(slot.szText, strText.size()));
        for (size_t i = strText.size(); i < sizeof(slot.szText); ++i)
            ASSERT_EQ(0, slot.szText[i]) << "byte " << i << " after the text";
    }

    static bool AllZero(const void* p, size_t nSize) {
        const auto* pb = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < nSize; ++i)
            if (pb[i]) return false;
        return true;
    }

    std::string m_strName;
    std::string m_strChannel;
};

// Each n gives a different text, so slots can be told apart.
std::string Line(int n) { return "[Info]|line " + std::to_string(n) + "\n"; }
}  // namespace

TEST_F(LogChannelTest, OpenZeroesTheWholeBlock) {
    CSharedMemory stale;
    // The block is made before Open and filled with 0xAB, so stale contents are there when Open
    // runs.
    ASSERT_EQ(1, stale.Create(("Global" + m_strChannel + ".mem").c_str(), RING_BLOCK_SIZE));
    void* pStale = stale.Map();
    ASSERT_NE(nullptr, pStale);
    memset(pStale, 0xAB, RING_BLOCK_SIZE);

    CLogChannel channel;
    ASSERT_EQ(1, channel.Open(m_strChannel.c_str()));
    ASSERT_TRUE(channel.IsOn());
    // The ring header sits at the start of the mapping.
    EXPECT_EQ(channel.m_pView, static_cast<void*>(channel.m_pRing));
    EXPECT_TRUE(AllZero(channel.m_pView, RING_BLOCK_SIZE));
    // pStale is a separate mapping of the same object, so the zeroing reached the shared block
    // itself.
    EXPECT_TRUE(AllZero(pStale, RING_BLOCK_SIZE)) << "the same block seen by another opener";
}

TEST_F(LogChannelTest, SlotsAdvanceAndWrapAfter127) {
    CLogChannel channel;
    ASSERT_EQ(1, channel.Open(m_strChannel.c_str()));
    SRingHeader* pRing = channel.m_pRing;

    channel.Post(Line(1).c_str(), Info);
    EXPECT_EQ(1u, pRing->nNextSlot);
    ExpectSlot(pRing->aSlots[0], Info, Line(1));

    for (int n = 2; n <= 127; ++n) channel.Post(Line(n).c_str(), Info);
    // 127 posts fill slots 0 to 126 and bring the index back to 0.
    EXPECT_EQ(0u, pRing->nNextSlot);
    ExpectSlot(pRing->aSlots[126], Info, Line(127));

    channel.Post(Line(128).c_str(), Warning);
    EXPECT_EQ(1u, pRing->nNextSlot);
    ExpectSlot(pRing->aSlots[0], Warning, Line(128));
    ExpectSlot(pRing->aSlots[1], Info, Line(2));

    // Nothing is written outside the slots, the index and the claim count.
    EXPECT_EQ(0u, pRing->dwReserved0);
    // The claim count keeps rising past the wrap: 128 after 128 posts, while nNextSlot is 1.
    EXPECT_EQ(128u, pRing->dwReserved1);
    // Starting one below RING_CLAIM_WRAP, the next post brings the count to 0.
    pRing->dwReserved1 = RING_CLAIM_WRAP - 1;  // the count wraps in step with the index
    channel.Post(Line(129).c_str(), Info);
    EXPECT_EQ(0u, pRing->dwReserved1);
    EXPECT_TRUE(AllZero(reinterpret_cast<const char*>(pRing) + sizeof(SRingHeader),
                        RING_BLOCK_SIZE - sizeof(SRingHeader)));
}

TEST_F(LogChannelTest, SlotHoldsOnlyTheNewestLineCutToFit) {
    CLogChannel channel;
    ASSERT_EQ(1, channel.Open(m_strChannel.c_str()));
    SRingHeader* pRing = channel.m_pRing;
    // Room for RING_TEXT_SIZE - 1 characters before the final zero byte.
    const size_t nMaxText = RING_TEXT_SIZE - 1;  // characters with the NUL after them
    const struct {
        size_t nLength;  // with the newline
        size_t nKept;    // characters before the newline in the slot
    } aCases[] = {
        {1, 0},
        {20, 19},
        {nMaxText, nMaxText - 1},         // fits exactly
        {nMaxText + 1, nMaxText - 1},     // one too long: cut
        {LOG_LINE_TEXT + 1, nMaxText - 1},  // the longest logger line
    };
    for (const auto& c : aCases) {
        // A long line first, so the slot has old bytes where the new text ends.
        pRing->nNextSlot = 5;
        channel.Post((std::string(LOG_LINE_TEXT, 'o') + "\n").c_str(), Info);
        // Reset to slot 5 so the short line lands over the long one.
        pRing->nNextSlot = 5;
        const std::string strLine = std::string(c.nLength - 1, 'n') + "\n";
        channel.Post(strLine.c_str(), Error);
        // For example, nMaxText + 1 characters are cut to nMaxText - 1 'n's plus the newline,
        // which fills the text and leaves the last byte zero.
        ExpectSlot(pRing->aSlots[5], Error, std::string(c.nKept, 'n') + "\n");
    }
}

TEST_F(LogChannelTest, EventIsSetPerLine) {
    CLogChannel channel;
    ASSERT_EQ(1, channel.Open(m_strChannel.c_str()));
    CNamedEvent reader;
    ASSERT_EQ(1, reader.Create(EventName().c_str()));
    // Wait(0) returns 1 when the event is set and 0 when it is not.
    EXPECT_EQ(0, reader.Wait(0)) << "created not set";
    channel.Post(Line(1).c_str(), Info);
    EXPECT_EQ(1, reader.Wait(0));
    EXPECT_EQ(0, reader.Wait(0)) << "auto-reset";
    channel.Post(Line(2).c_str(), Info);
    EXPECT_EQ(1, reader.Wait(0));
}

TEST_F(LogChannelTest, ChannelThatDidNotOpenChangesNothing) {
    // A block of the name that is too small to map whole: the open must fail.
    CSharedMemory small;
    // 100 bytes is less than RING_BLOCK_SIZE, so the channel cannot map a whole ring from this
    // block.
    ASSERT_EQ(1, small.Create(("Global" + m_strChannel + ".mem").c_str(), 100));
    void* pSmall = small.Map();
    ASSERT_NE(nullptr, pSmall);
    memset(pSmall, 0x5A, 100);

    CNamedEvent reader;
    ASSERT_EQ(1, reader.Create(EventName().c_str()));
    CLogChannel channel;
    EXPECT_EQ(0, channel.Open(m_strChannel.c_str()));
    EXPECT_FALSE(channel.IsOn());
    EXPECT_EQ(nullptr, channel.m_hEvent);
    EXPECT_EQ(nullptr, channel.m_hMapping);
    EXPECT_EQ(nullptr, channel.m_pView);
    channel.Post(Line(1).c_str(), Error);
    EXPECT_EQ(0, reader.Wait(0));
    // The failed Open did not zero or write any byte of the block.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(0x5A, static_cast<unsigned char*>(pSmall)[i]);

    CLogChannel never;
    never.Post(Line(1).c_str(), Error);
    EXPECT_FALSE(never.IsOn());
}

TEST_F(LogChannelTest, SecondOpenerWipesTheRing) {
    CLogChannel first;
    ASSERT_EQ(1, first.Open(m_strChannel.c_str()));
    for (int n = 1; n <= 5; ++n) first.Post(Line(n).c_str(), Info);
    ASSERT_EQ(5u, first.m_pRing->nNextSlot);

    CLogChannel second;
    ASSERT_EQ(1, second.Open(m_strChannel.c_str()));
    // The second Open zeroes the block the first opener is using.
    EXPECT_EQ(0u, first.m_pRing->nNextSlot);
    EXPECT_TRUE(AllZero(first.m_pView, RING_BLOCK_SIZE));

    first.Post(Line(6).c_str(), Info);
    second.Post(Line(7).c_str(), Info);
    EXPECT_EQ(2u, second.m_pRing->nNextSlot);
    ExpectSlot(second.m_pRing->aSlots[0], Info, Line(6));
    ExpectSlot(first.m_pRing->aSlots[1], Info, Line(7));
}

TEST_F(LogChannelTest, OutOfRangeIndexIsBroughtBackBeforeUse) {
    CLogChannel channel;
    ASSERT_EQ(1, channel.Open(m_strChannel.c_str()));
    SRingHeader* pRing = channel.m_pRing;
    // For 0xFFFFFFFF the line posted is Line(295). The test only requires that Post brings the
    // index back into range and writes the slot just before it.
    for (uint32_t nFound : {127u, 200u, 254u, 0xFFFFFFFFu}) {
        pRing->nNextSlot = nFound;
        channel.Post(Line(int(nFound % 1000)).c_str(), Trace);
        const uint32_t nNext = pRing->nNextSlot;
        ASSERT_LT(nNext, RING_SLOTS) << nFound;
        // For example, nNext 0 means the line went to slot 126.
        ExpectSlot(pRing->aSlots[(nNext + RING_SLOTS - 1) % RING_SLOTS], Trace, Line(int(nFound % 1000)));
    }
}

TEST_F(LogChannelTest, WritersPostingAtOnceNeverShareASlot) {
    // Two openers of one name stand for two processes; each round starts on a
    // wiped ring and fills 126 of its 127 slots from both sides at once.
    constexpr int LINES_EACH = 63;
    // 2 * 63 = 126 lines fit in 127 slots, so no line is overwritten. The 100 rounds give a race
    // more chances to show.
    for (int nRound = 0; nRound < 100; ++nRound) {
        CLogChannel a, b;
        ASSERT_EQ(1, a.Open(m_strChannel.c_str()));
        ASSERT_EQ(1, b.Open(m_strChannel.c_str()));
        std::atomic<int> nReady{0};
        auto fnPost = [&nReady](CLogChannel* pChannel, char chTag) {
            nReady.fetch_add(1);
            // Spins until both threads have arrived, so both start posting at once.
            while (nReady.load() < 2) {  // both start at once
            }
            for (int n = 0; n < LINES_EACH; ++n) pChannel->Post((chTag + std::to_string(n) + "\n").c_str(), Info);
        };
        std::thread ta(fnPost, &a, 'A');
        std::thread tb(fnPost, &b, 'B');
        ta.join();
        tb.join();
        std::set<std::string> setLines;
        for (const SRingSlot& slot : a.m_pRing->aSlots)
            if (slot.szText[0]) setLines.insert(slot.szText);
        // 126 distinct texts means no two writers shared a slot and no line was lost.
        ASSERT_EQ(size_t(2 * LINES_EACH), setLines.size()) << "round " << nRound;
        ASSERT_EQ(uint32_t(2 * LINES_EACH), a.m_pRing->nNextSlot);
    }
}
