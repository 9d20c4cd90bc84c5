#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include "LoggerTestSupport.h"
#include "platform/OsSystem.h"

using namespace logtest;

namespace {
class LoggerTest : public CTempDirTest {};
}  // namespace

TEST_F(LoggerTest, LevelMaskAndLevelNames) {
    CLogger logger(Config("host.exe", OutConsole));
    const struct {
        uint32_t dwLevel;
        const char* pszExpected;  // "" when nothing may come out
    } aCases[] = {
        {Startup, "[Startup]|m\n"}, {Shutdown, "[Shutdown]|m\n"}, {Info, "[Info]|m\n"},
        {Warning, "[Warning]|m\n"}, {Trace, "[Trace]|m\n"},       {Error, "[Error]|m\n"},
        {Debug, ""},                {0, ""},                      {3, "[Unkown]|m\n"},
        {Debug | Startup, "[Unkown]|m\n"},                        {128, ""},
        {0x80000000u, ""},
    };
    for (const auto& c : aCases) {
        s_strStdout.clear();
        Log(logger, c.dwLevel, "m");
        EXPECT_EQ(c.pszExpected, s_strStdout) << "level " << c.dwLevel;
    }
}

TEST_F(LoggerTest, ThreadTagIsAtLeastFourHexDigits) {
    CLogger logger(Config("host.exe", OutConsole, PrefixThread));
    const struct {
        uint32_t dwThreadId;
        const char* pszExpected;
    } aCases[] = {
        {26, "[001a]|[Info]|x\n"},
        {0, "[0000]|[Info]|x\n"},
        {0xffff, "[ffff]|[Info]|x\n"},
        {0x12345, "[12345]|[Info]|x\n"},
        {0xdeadbeef, "[deadbeef]|[Info]|x\n"},
    };
    for (const auto& c : aCases) {
        s_strStdout.clear();
        s_dwThreadId = c.dwThreadId;
        Log(logger, Info, "x");
        EXPECT_EQ(c.pszExpected, s_strStdout);
    }
}

TEST_F(LoggerTest, TimeTagHasPrintfsWidths) {
    // The tags are built by hand; printf with the documented formats is the oracle.
    CLogger logger(Config("host.exe", OutConsole, PrefixTime | PrefixThread));
    const SLocalTime aTimes[] = {
        {2021, 3, 1, 15, 0, 0, 0, 0},
        {2021, 3, 1, 15, 23, 59, 59, 999},
        {2021, 3, 1, 15, 9, 5, 7, 42},
        {2021, 3, 1, 15, 100, 60, 61, 1000},  // out of range: still printf's bytes
        {2021, 3, 1, 15, 65535, 65535, 65535, 65535},
    };
    for (const SLocalTime& st : aTimes) {
        s_strStdout.clear();
        s_stNow = st;
        Log(logger, Trace, "m");
        char szExpected[128];
        snprintf(szExpected, sizeof(szExpected), "[%02u:%02u:%02u.%03u]|[%04x]|[Trace]|m\n", unsigned(st.wHour),
                 unsigned(st.wMinute), unsigned(st.wSecond), unsigned(st.wMilliseconds), unsigned(s_dwThreadId));
        EXPECT_EQ(szExpected, s_strStdout);
    }
}

TEST_F(LoggerTest, DefaultTagsAndFormatting) {
    SLogConfig config = Config("host.exe", OutConsole, SLogConfig().dwPrefix);
    CLogger logger(config);
    SetNow(2021, 3, 15, 14, 3, 7, 15);
    Log(logger, Warning, "pkg %d of %s", 7, "menu");
    EXPECT_EQ("[14:03:07.015]|[0f3c]|[Warning]|pkg 7 of menu\n", s_strStdout);
}

TEST_F(LoggerTest, MessageIsCutToTheLineBuffer) {
    CLogger logger(Config("host.exe", OutConsole));
    const size_t nTag = strlen("[Info]|");
    const size_t nRoom = LOG_LINE_TEXT - nTag;  // 2035 message characters fit
    const std::string strFull = "[Info]|" + std::string(nRoom, 'm') + "\n";
    const struct {
        size_t nMessage;
        std::string strExpected;
    } aCases[] = {
        {nRoom - 1, "[Info]|" + std::string(nRoom - 1, 'm') + "\n"},
        {nRoom, strFull},
        {nRoom + 1, strFull},
        {5000, strFull},
    };
    for (const auto& c : aCases) {
        s_strStdout.clear();
        Log(logger, Info, "%s", std::string(c.nMessage, 'm').c_str());
        EXPECT_EQ(c.strExpected, s_strStdout) << c.nMessage;
    }
    ASSERT_EQ(size_t(LOG_LINE_TEXT + 1), strFull.size());
    EXPECT_EQ('\n', strFull[2042]);
}

TEST_F(LoggerTest, CallSiteTag) {
    CLogger logger(Config("host.exe", OutConsole, PrefixCallSite));
    Log(logger, Info, "first");
    EXPECT_EQ("[:0]|[Info]|first\n", s_strStdout);

    s_strStdout.clear();
    logger.SetCallSite("Loader.cpp", 42);
    Log(logger, Info, "a");
    Log(logger, Info, "b");  // no new record: the last one stands
    EXPECT_EQ("[Loader.cpp:42]|[Info]|a\n[Loader.cpp:42]|[Info]|b\n", s_strStdout);

    // A call-site text longer than the whole line: tags are cut, the line
    // still ends with its newline inside the buffer.
    s_strStdout.clear();
    logger.SetCallSite(std::string(3000, 's').c_str(), 7);
    Log(logger, Error, "lost");
    ASSERT_EQ(size_t(LOG_LINE_TEXT + 1), s_strStdout.size());
    EXPECT_EQ("[" + std::string(LOG_LINE_TEXT - 1, 's') + "\n", s_strStdout);
}

TEST_F(LoggerTest, NamesTakenAtConstruction) {
    const bool bIgnoreCase = OsPathsIgnoreCase();
    const struct {
        const char* pszHostPath;
        const char* pszLogDir;
        const char* pszChannel;
    } aCases[] = {
        // On a case-ignoring file system the directory is lower-cased; elsewhere
        // it keeps its true case, or it would not be found again.
        {"C:\\Apps\\Tool.EXE", bIgnoreCase ? "c:\\apps\\Log" : "C:\\Apps\\Log", "\\tool"},
        {"C:\\Apps\\my.app.exe", bIgnoreCase ? "c:\\apps\\Log" : "C:\\Apps\\Log", "\\my"},
        {"\\\\srv\\Share\\Bin\\HOST", bIgnoreCase ? "\\\\srv\\share\\bin\\Log" : "\\\\srv\\Share\\Bin\\Log",
         "\\host"},
    };
    for (const auto& c : aCases) {
        SLogConfig config = Config("unused", OutConsole);
        config.strHostPath = c.pszHostPath;
        CLogger logger(config);
        EXPECT_EQ(c.pszLogDir, logger.GetLogDir()) << c.pszHostPath;
        EXPECT_STREQ(c.pszChannel, logger.GetChannelName()) << c.pszHostPath;
        EXPECT_FALSE(logger.GetChannel().IsOn()) << "a logger without the channel output leaves it closed";
    }
}

TEST_F(LoggerTest, LongHostNameIsCutToTheChannelNameAtACharacterBoundary) {
    struct SLeadGuard {
        ~SLeadGuard() { OsSetDbcsLeadByteRange(1, 0); }
    } guard;
    const size_t nRoom = LOG_CHANNEL_NAME - 2;  // 62 bytes of name
    const std::string strKanji = "\x83\x51";  // a lead byte, and a trail byte with the code of "Q"
    const struct {
        bool bDoubleByte;  // whether the code page has lead bytes 0x81 to 0x9F
        std::string strName;
        std::string strChannel;
    } aCases[] = {
        {false, std::string(300, 'N'), "\\" + std::string(nRoom, 'n')},
        {true, std::string(nRoom - 2, 'n') + strKanji, "\\" + std::string(nRoom - 2, 'n') + strKanji},
        // The character would end one byte past the room: it is left out whole.
        {true, std::string(nRoom - 1, 'n') + strKanji + "x", "\\" + std::string(nRoom - 1, 'n')},
        {true, std::string(nRoom, 'n') + strKanji, "\\" + std::string(nRoom, 'n')},
        // Without lead bytes every byte is a character of its own.
        {false, std::string(nRoom - 1, 'n') + strKanji, "\\" + std::string(nRoom - 1, 'n') + "\x83"},
    };
    for (const auto& c : aCases) {
        if (c.bDoubleByte)
            OsSetDbcsLeadByteRange(0x81, 0x9F);
        else
            OsSetDbcsLeadByteRange(1, 0);
        SLogConfig config = Config("unused", OutConsole);
        config.strHostPath = "C:\\Apps\\" + c.strName + ".exe";
        CLogger logger(config);
        EXPECT_EQ(c.strChannel, logger.GetChannelName()) << c.strName.size() << " bytes, double-byte " << c.bDoubleByte;
    }
}

#ifndef _WIN32
namespace {
// What this process holds of the system: its open files (the channel's block
// and event are files too on this system) and its mappings.
std::pair<size_t, size_t> CountFilesAndMappings() {
    size_t nFiles = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++nFiles;
    }
    const std::string strMaps = ReadWhole("/proc/self/maps");
    return {nFiles, size_t(std::count(strMaps.begin(), strMaps.end(), '\n'))};
}
}  // namespace
#endif

// An unload gives back everything the logger holds; a line after it, in the
// same image, opens the outputs again as the first line of a process does.
TEST_F(LoggerTest, ReleaseGivesBackEveryOutputAndTheNextLineOpensThemAgain) {
    const std::string strName = UniqueChannelName("rel");
    {
#ifndef _WIN32
        [[maybe_unused]] const auto countsBefore = CountFilesAndMappings();
#endif
        CLogger logger(Config(strName + ".exe", OutConsole | OutFile | OutChannel));
        const std::string strLogDir = logger.GetLogDir();
        Log(logger, Info, "before");
        ASSERT_TRUE(logger.GetChannel().IsOn());
        ASSERT_TRUE(logger.GetDailyFile().IsOpen());

        logger.Release();
        EXPECT_FALSE(logger.GetChannel().IsOn());
        EXPECT_EQ(nullptr, logger.GetChannel().m_hEvent);
        EXPECT_EQ(nullptr, logger.GetChannel().m_hMapping);
        EXPECT_EQ(nullptr, logger.GetChannel().m_pView);
        EXPECT_FALSE(logger.GetDailyFile().IsOpen());
        EXPECT_EQ("", logger.GetLogDir());
#if !defined(_WIN32) && !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
        // (The sanitizers map memory of their own for what the logger touched.)
        EXPECT_EQ(countsBefore, CountFilesAndMappings()) << "open files and mappings";
#endif
        logger.Release();  // twice is harmless

        // A file of the retention's age, left while the logger was released:
        // the next line runs retention again, as a first line does.
        const std::string strOld = strName + "20200101.log";
        WriteWhole(m_dir / "Log" / strOld, "x");
        s_strStdout.clear();
        Log(logger, Error, "after");
        EXPECT_EQ("[Error]|after\n", s_strStdout);
        EXPECT_EQ(strLogDir, logger.GetLogDir());
        ASSERT_TRUE(logger.GetChannel().IsOn());
        const SRingHeader* pRing = logger.GetChannel().m_pRing;
        EXPECT_EQ(1u, pRing->nNextSlot) << "the open wiped the ring";
        EXPECT_STREQ("[Error]|after\n", pRing->aSlots[0].szText);
        EXPECT_FALSE(std::filesystem::exists(m_dir / "Log" / strOld));
        EXPECT_EQ("[Info]|before\r\n[Error]|after\r\n",
                  ReadWhole(m_dir / "Log" / (strName + "20210315.log")));
    }
    UnlinkChannel(strName);
}

// Shift-JIS style lead bytes: 0x83 0x51 has the trail byte of "Q", 0x95 0x5C
// that of the backslash. Both belong to their character: never lower-cased,
// never taken for a separator.
TEST_F(LoggerTest, DoubleByteHostPathsKeepTheirCharacters) {
    struct SLeadGuard {
        SLeadGuard() { OsSetDbcsLeadByteRange(0x81, 0x9F); }
        ~SLeadGuard() { OsSetDbcsLeadByteRange(1, 0); }
    } guard;
    const bool bIgnoreCase = OsPathsIgnoreCase();
    std::string strBase = ToCorePath(m_dir.string());
    std::string strBaseDir = strBase;  // the directory as the logger takes it
    if (bIgnoreCase)
        for (char& c : strBaseDir) c = char(tolower(static_cast<unsigned char>(c)));
#ifdef _WIN32
    const bool bBackslashByteInNames = false;  // the system's own code page reads 0x5C as a separator
#else
    const bool bBackslashByteInNames = true;
#endif
    const struct {
        const char* pszDirPart;  // between the temporary directory and the file name
        const char* pszFile;
        const char* pszLogDirPart;
        const char* pszChannel;
        const char* pszTail;
        bool bOnDisk;
    } aCases[] = {
        {"", "\x83\x51Tool.EXE", "", "\\\x83\x51tool", "\\\x83\x51tool.exe", true},
        {"", "\x95\x5cTool.exe", "", "\\\x95\x5ctool", "\\\x95\x5ctool.exe", bBackslashByteInNames},
        {"\\\x83\x51" "Dir", "Tool.exe", bIgnoreCase ? "\\\x83\x51" "dir" : "\\\x83\x51" "Dir", "\\tool", "\\tool.exe", true},
    };
    for (const auto& c : aCases) {
        const std::string strDir = strBase + c.pszDirPart;
        if (c.pszDirPart[0]) OsCreateDirectory(strDir.c_str());
        SLogConfig config = Config("unused", OutFile);
        config.strHostPath = strDir + "\\" + c.pszFile;
        const std::string strLogDir = strBaseDir + c.pszLogDirPart + "\\Log";
        CLogger logger(config);
        EXPECT_EQ(strLogDir, logger.GetLogDir()) << c.pszFile;
        EXPECT_STREQ(c.pszChannel, logger.GetChannelName()) << c.pszFile;
        EXPECT_STREQ(c.pszTail, logger.GetDailyFile().GetHostModulePath(false)) << c.pszFile;
        if (!c.bOnDisk) continue;
        Log(logger, Info, "x");
        const std::string strDaily = strLogDir + DailyLogName(c.pszTail, "20210315.log");
        EXPECT_TRUE(OsPathExists(strDaily.c_str())) << strDaily;
    }
}

// A cut host path named a parent folder's Log and a shortened file name; a
// path that does not fit its 512 bytes gives no daily file and no channel.
TEST_F(LoggerTest, HostPathThatDoesNotFitGivesNoFileAndNoChannel) {
    const std::string strName = UniqueChannelName("fit");
    const std::string strBase = ToCorePath(m_dir.string()) + "\\";
    for (const size_t nLength : {size_t(HOST_PATH_BUFFER - 1), size_t(HOST_PATH_BUFFER), size_t(700)}) {
        const bool bFits = nLength < HOST_PATH_BUFFER;
        // Padding directories, then the host file: exactly nLength bytes.
        std::string strPath = strBase;
        const std::string strFile = "\\" + strName + ".exe";
        while (strPath.size() + strFile.size() < nLength) {
            const size_t nPad = std::min<size_t>(100, nLength - strFile.size() - strPath.size());
            strPath += std::string(nPad, 'd');
            if (strPath.size() + strFile.size() < nLength) strPath += "\\";
        }
        strPath += strFile;
        ASSERT_EQ(nLength, strPath.size());

        SLogConfig config = Config("unused", OutFile | OutConsole | OutChannel);
        config.strHostPath = strPath;
        s_strStdout.clear();
        {
            CLogger logger(config);
            EXPECT_EQ(bFits, !logger.GetLogDir().empty()) << nLength;
            EXPECT_EQ(bFits, logger.GetChannel().IsOn()) << nLength;
            if (!bFits) {
                EXPECT_STREQ("", logger.GetChannelName());
            }
            Log(logger, Info, "line");
        }
        UnlinkChannel(strName);
        EXPECT_EQ("[Info]|line\n", s_strStdout) << "the console keeps the line";
        if (bFits) continue;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(m_dir, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            EXPECT_NE("Log", it->path().filename().string()) << it->path();
    }
}

TEST_F(LoggerTest, ChannelOutputCarriesTheLine) {
    const std::string strName = UniqueChannelName("lg");
    {
        CLogger logger(Config(strName + ".Exe", OutChannel | OutConsole));
        ASSERT_TRUE(logger.GetChannel().IsOn());
        Log(logger, Error, "boom %d", 1);
        Log(logger, Debug, "dropped");
        const SRingHeader* pRing = logger.GetChannel().m_pRing;
        EXPECT_EQ(1u, pRing->nNextSlot);
        EXPECT_EQ(uint32_t(Error), pRing->aSlots[0].dwLevel);
        EXPECT_STREQ("[Error]|boom 1\n", pRing->aSlots[0].szText);
        EXPECT_EQ("[Error]|boom 1\n", s_strStdout);
    }
    UnlinkChannel(strName);
}
