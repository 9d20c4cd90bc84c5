// pkglist: builds list files from JSON, shows them as JSON or a table,
// verifies them, naming what is wrong with a damaged one, explains why a
// client view's data directory answers what it answers, and compares lists.
//
// Exit codes: 0 good, 1 bad file (or bad JSON input), 2 usage error or a
// file the system would not let us read or write; diff answers 0 equal,
// 1 different, 2 trouble (ListDiff.h). Each subcommand's --help has its own.
// Results go to standard output, complaints to standard error.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CommandLine.h"
#include "Doctor.h"
#include "ExplainReport.h"
#include "HalvexVersion.h"
#include "ListCheck.h"
#include "ListDiff.h"
#include "ListDocument.h"
#include "ListEncoder.h"
#include "ListJson.h"
#include "datafile/CRC32.h"
#include "datafile/CRCChkFile.h"
#include "datafile/VarLengthField.h"
#include "platform/OsConsole.h"

namespace {
constexpr int EXIT_GOOD = 0;
constexpr int EXIT_BAD_FILE = 1;
// EXIT_USAGE (CommandLine.h): also a file the system would not let us read or write.

// The exit codes, as each subcommand's --help shows them.
constexpr const char* EXITS_BUILD =
    "Exit codes: 0 the list was written; 1 the JSON describes no valid list (the record and field are named); "
    "2 usage error, or a file that cannot be read or written.";
constexpr const char* EXITS_SHOW =
    "Exit codes: 0 shown; 1 the list file is damaged; 2 usage error, or a file that cannot be read or written.";
constexpr const char* EXITS_VERIFY =
    "Exit codes, the worst of all files given: 0 every file is a good list; 1 a file is damaged; "
    "2 usage error, or a file that cannot be read.";
constexpr const char* EXITS_EXPLAIN =
    "Exit codes: 0 explained; 2 usage error, or a data directory that cannot be read.";
constexpr const char* EXITS_DOCTOR =
    "Exit codes: 0 every check is OK; 1 a check warns or fails; 2 usage error. Reads only: writes no file, "
    "log or channel. Run it as the hosts' user.";
constexpr const char* EXITS_DIFF =
    "Exit codes: 0 equal; 1 different; 2 usage error, or a file that cannot be compared (unreadable, damaged, "
    "or of the other record kind).";

int ExitFor(const SChecked& c) {
    return c.bOk ? EXIT_GOOD : c.fault == ECheckFault::Unreadable ? EXIT_USAGE : EXIT_BAD_FILE;
}

// CheckFile, with its complaint on standard error.
SChecked CheckFileLoud(const std::string& strPath, std::optional<EPkgList> kind) {
    SChecked c = CheckFile(strPath, kind);
    if (!c.bOk) fprintf(stderr, "%s: %s\n", strPath.c_str(), c.strProblem.c_str());
    return c;
}

bool IsStandardOutput(const std::string& strPath) { return strPath.empty() || strPath == "-"; }

// Writes bytes to a file, or to standard output for "-"; says why not.
int WriteOutput(const std::string& strPath, const std::string& strBytes) {
    if (IsStandardOutput(strPath)) {
        OsSetBinaryStream(OS_STDOUT);
        if (fwrite(strBytes.data(), 1, strBytes.size(), stdout) != strBytes.size() || fflush(stdout) != 0) {
            fprintf(stderr, "standard output: cannot write: %s\n", strerror(errno));
            return EXIT_USAGE;
        }
        return EXIT_GOOD;
    }
    errno = 0;
    FILE* pFile = fopen(strPath.c_str(), "wb");
    if (!pFile) {
        fprintf(stderr, "%s: cannot create: %s\n", strPath.c_str(), strerror(errno ? errno : EIO));
        return EXIT_USAGE;
    }
    const bool bWritten = fwrite(strBytes.data(), 1, strBytes.size(), pFile) == strBytes.size();
    const int nError = bWritten ? 0 : errno;
    // No room often shows only when the buffer goes to the disk, at the close.
    if (fclose(pFile) != 0 || !bWritten) {
        fprintf(stderr, "%s: cannot write: %s\n", strPath.c_str(), strerror(nError ? nError : errno ? errno : EIO));
        return EXIT_USAGE;
    }
    return EXIT_GOOD;
}

int CmdVerify(const std::vector<std::string>& vecPaths, std::optional<EPkgList> kind) {
    int nExit = EXIT_GOOD;
    for (const auto& strPath : vecPaths) {
        const SChecked c = CheckFileLoud(strPath, kind);
        nExit = std::max(nExit, ExitFor(c));
        if (!c.bOk) continue;
        const uint32_t dwTrailing = uint32_t(c.strPayload.size()) - c.decoded.dwEnd;
        printf("%s: OK: %s list, %u %s records, %zu payload bytes, CRC 0x%08X\n", strPath.c_str(), KindText(c.kind),
               c.decoded.dwCount, RecordKindName(c.kind), c.strPayload.size(),
               Crc32(c.strPayload.data(), c.strPayload.size()));
        if (c.bGuessed)
            fprintf(stderr, "%s: note: kind guessed from the content; give --kind to be sure\n", strPath.c_str());
        if (dwTrailing)
            fprintf(stderr, "%s: note: %u bytes after the last record are ignored\n", strPath.c_str(), dwTrailing);
        if (c.decoded.dwDuplicates)
            fprintf(stderr, "%s: note: %u records repeat an earlier id; the catalogue keeps the last\n",
                    strPath.c_str(), c.decoded.dwDuplicates);
    }
    return nExit;
}

void PrintTable(const SChecked& c) {
    if (HoldsPackageRecords(c.kind)) {
        printf("%-10s %4s  %-24s %-24s %s\n", "PkgId", "Type", "PkgName", "MainExe", "Path");
        ForEachDecoded<CPackageInfoList>(c.strPayload, [](const CPackageInfo& i) {
            const bool bVDisk = i.VDiskPath.GetLength() > 1;
            printf("%-10u %4d  %-24s %-24s %s%s\n", i.PkgId, i.PkgType, TextForTable(i.PkgName, PKG_NAME_SIZE).c_str(),
                   TextForTable(i.MainExe, PKG_TEXT_SIZE).c_str(), bVDisk ? "(vdisk) " : "",
                   FieldForTable(bVDisk ? i.VDiskPath : i.PkgPath).c_str());
        });
    } else {
        printf("%-10s %4s  %-24s %-24s %s\n", "PkgId", "Type", "PkgName", "MainExe", "ExtParams");
        ForEachDecoded<CPackageExInfoList>(c.strPayload, [](const CPackageExInfo& e) {
            printf("%-10u %4d  %-24s %-24s %s\n", e.PkgId, e.PkgType, TextForTable(e.PkgName, PKG_NAME_SIZE).c_str(),
                   TextForTable(e.MainExe, PKG_TEXT_SIZE).c_str(), FieldForTable(e.ExtParams).c_str());
        });
    }
}

int CmdShow(const std::string& strPath, std::optional<EPkgList> kind, bool bTable, const std::string& strOut) {
    const SChecked c = CheckFileLoud(strPath, kind);
    if (!c.bOk) return ExitFor(c);
    if (bTable) {
        PrintTable(c);
        return EXIT_GOOD;
    }
    return WriteOutput(strOut, ListToJson(c).dump(2) + "\n");
}

int CmdExplain(const std::string& strDir, const std::vector<uint32_t>& vecIds, bool bJson, bool bLibraryLog) {
    SCatalogueLoad load;
    std::string strError;
    if (!ExplainDirectory(strDir, vecIds.empty() ? EIdSet::ExtList : EIdSet::Given, vecIds, bLibraryLog, load,
                          strError)) {
        fprintf(stderr, "%s\n", strError.c_str());
        return EXIT_USAGE;
    }
    if (!bJson) {
        PrintExplanation(load, UseColour());
        return EXIT_GOOD;
    }
    CJson j = NewJsonDocument();  // the format key first, then explain's own
    j.update(ExplanationToJson(load));
    printf("%s\n", j.dump(2, ' ', false, CJson::error_handler_t::replace).c_str());
    return EXIT_GOOD;
}

int CmdBuild(const std::string& strIn, const std::string& strOut, std::optional<EPkgList> kindGiven,
             bool bAllowDuplicates) {
    std::string strText, strReason;
    if (!ReadWholeFile(strIn, strText, strReason)) {
        fprintf(stderr, "%s: cannot read: %s\n", strIn.c_str(), strReason.c_str());
        return EXIT_USAGE;
    }
    SBuildOptions options;
    options.kindGiven = kindGiven;
    options.kindOfName = IsStandardOutput(strOut) ? std::nullopt : KindFromFileName(strOut);
    options.bAllowDuplicates = bAllowDuplicates;
    const SBuiltList built = BuildListImage(strText, options);
    for (const auto& str : built.vecWarnings) fprintf(stderr, "%s: warning: %s\n", strIn.c_str(), str.c_str());
    if (built.fault != EBuildFault::None) {
        // A contradiction between the options and the document is no fault of the document's own.
        if (built.fault == EBuildFault::Usage && kindGiven)
            fprintf(stderr, "%s\n", built.strProblem.c_str());
        else
            fprintf(stderr, "%s: %s\n", strIn.c_str(), built.strProblem.c_str());
        return built.fault == EBuildFault::Usage ? EXIT_USAGE : EXIT_BAD_FILE;
    }
    const SChecked c = CheckImage(built.strImage, built.kind);
    if (!c.bOk) {  // a fault of this tool: the list it made does not verify
        fprintf(stderr, "%s: internal error: the list built does not verify: %s\n", strIn.c_str(),
                c.strProblem.c_str());
        return EXIT_BAD_FILE;
    }
    if (const int nExit = WriteOutput(strOut, built.strImage)) return nExit;
    const bool bStdout = IsStandardOutput(strOut);
    if (!bStdout && !CheckFileLoud(strOut, built.kind).bOk) return EXIT_BAD_FILE;  // a short write the system hid
    // The summary must not mix with a list written to standard output.
    fprintf(bStdout ? stderr : stdout, "%s: %s list, %zu records, %zu bytes\n", bStdout ? "-" : strOut.c_str(),
            KindText(built.kind), built.nRecords, built.strImage.size());
    return EXIT_GOOD;
}

// What the first word of a command line that CLI11 refused should have been:
// a subcommand named wrongly gets its own answer, with the names to use.
// Only when no subcommand was taken (the others' mistakes are CLI11's to name).
bool ReportUnknownSubcommand(CLI::App& app, int argc, char** argv) {
    if (!app.get_subcommands().empty()) return false;
    std::string strNames;
    for (const CLI::App* pCmd : app.get_subcommands({})) strNames += (strNames.empty() ? "" : ", ") + pCmd->get_name();
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') continue;
        for (const CLI::App* pCmd : app.get_subcommands({}))
            if (pCmd->get_name() == argv[i]) return false;
        fprintf(stderr, "pkglist: unknown subcommand \"%s\"; the subcommands are %s (pkglist --help)\n",
                BytesForTable(argv[i]).c_str(), strNames.c_str());
        return true;
    }
    fprintf(stderr, "pkglist: give a subcommand: %s (pkglist --help)\n", strNames.c_str());
    return true;
}

// diff's two paths: list files, or with --answers data directories. Each one
// that is neither is named with the system's reason.
bool DiffPathsFit(const std::string& strOld, const std::string& strNew, bool bAnswers) {
    namespace fs = std::filesystem;
    bool bFit = true;
    for (const std::string* p : {&strOld, &strNew}) {
        std::error_code ec;
        const fs::file_status st = fs::status(*p, ec);
        if (bAnswers && !fs::exists(st)) {
            fprintf(stderr, "%s: cannot read: %s\n", p->c_str(), ec ? ec.message().c_str() : strerror(ENOENT));
            bFit = false;
        } else if (bAnswers && !fs::is_directory(st)) {
            fprintf(stderr, "%s: %s; diff --answers compares two data directories\n", p->c_str(), strerror(ENOTDIR));
            bFit = false;
        } else if (!bAnswers && fs::is_directory(st)) {
            fprintf(stderr, "%s: %s; give --answers to compare two data directories\n", p->c_str(), strerror(EISDIR));
            bFit = false;
        }
    }
    return bFit;  // a list file that cannot be read is named by the diff itself
}

// What a subcommand runs once the command line is parsed, given --kind's list
// kind where the subcommand takes one.
using FnRun = std::function<int(std::optional<EPkgList> kind)>;

// One subcommand: its options, put onto its command (--kind through
// AddKind, for those that take it), give its run.
struct SSubcommand {
    const char* pszName;
    const char* pszHelp;
    FnRun (*pfnAdd)(CLI::App& cmd, const std::function<void(CLI::App&)>& fnAddKind);
};

FnRun AddBuild(CLI::App& cmd, const std::function<void(CLI::App&)>& fnAddKind) {
    struct SArgs {
        std::string strIn, strOut;
        bool bAllowDuplicates = false;
    };
    auto pArgs = std::make_shared<SArgs>();
    cmd.add_option("input", pArgs->strIn, "JSON input")->required();
    cmd.add_option("output", pArgs->strOut, "List file to write, - for standard output")->required();
    cmd.add_flag("--allow-duplicates", pArgs->bAllowDuplicates,
                 "Build records that repeat an id, with a warning each (the catalogue keeps the last)");
    fnAddKind(cmd);
    cmd.footer(EXITS_BUILD);
    return [pArgs](std::optional<EPkgList> kind) {
        return CmdBuild(pArgs->strIn, pArgs->strOut, kind, pArgs->bAllowDuplicates);
    };
}

FnRun AddShow(CLI::App& cmd, const std::function<void(CLI::App&)>& fnAddKind) {
    struct SArgs {
        std::string strIn, strOut;
        bool bTable = false;
    };
    auto pArgs = std::make_shared<SArgs>();
    cmd.add_option("input", pArgs->strIn, "List file")->required();
    cmd.add_flag("--table", pArgs->bTable, "A readable table instead of JSON");
    cmd.add_option("-o,--output", pArgs->strOut, "Write the JSON here instead of standard output");
    fnAddKind(cmd);
    cmd.footer(EXITS_SHOW);
    return [pArgs](std::optional<EPkgList> kind) { return CmdShow(pArgs->strIn, kind, pArgs->bTable, pArgs->strOut); };
}

FnRun AddVerify(CLI::App& cmd, const std::function<void(CLI::App&)>& fnAddKind) {
    auto pFiles = std::make_shared<std::vector<std::string>>();
    cmd.add_option("files", *pFiles, "List files, each checked")->required();
    fnAddKind(cmd);
    cmd.footer(EXITS_VERIFY);
    return [pFiles](std::optional<EPkgList> kind) { return CmdVerify(*pFiles, kind); };
}

FnRun AddExplain(CLI::App& cmd, const std::function<void(CLI::App&)>&) {
    struct SArgs {
        std::string strDir;
        std::vector<uint32_t> vecIds;
        bool bJson = false, bLibraryLog = false;
    };
    auto pArgs = std::make_shared<SArgs>();
    cmd.add_option("data_dir", pArgs->strDir, "The data directory with the three list files")
        ->required()
        ->check(CLI::ExistingDirectory);
    cmd.add_option("ids", pArgs->vecIds, "Package ids (default: every id of the extension list)");
    cmd.add_flag("--json", pArgs->bJson, "JSON for scripts instead of the table");
    cmd.add_flag("--library-log", pArgs->bLibraryLog, "Show the library's own log lines on standard error");
    cmd.footer(EXITS_EXPLAIN);
    return [pArgs](std::optional<EPkgList>) {
        return CmdExplain(pArgs->strDir, pArgs->vecIds, pArgs->bJson, pArgs->bLibraryLog);
    };
}

FnRun AddDiff(CLI::App& cmd, const std::function<void(CLI::App&)>& fnAddKind) {
    struct SArgs {
        std::string strOld, strNew;
        bool bJson = false, bAnswers = false;
    };
    auto pArgs = std::make_shared<SArgs>();
    cmd.add_option("old", pArgs->strOld, "Old list file (data directory with --answers)")->required();
    cmd.add_option("new", pArgs->strNew, "New list file (data directory with --answers)")->required();
    cmd.add_flag("--answers", pArgs->bAnswers, "Compare what every id answers in two data directories");
    cmd.add_flag("--json", pArgs->bJson, "JSON for scripts");
    fnAddKind(cmd);
    cmd.footer(EXITS_DIFF);
    return [pArgs](std::optional<EPkgList> kind) {
        if (!DiffPathsFit(pArgs->strOld, pArgs->strNew, pArgs->bAnswers)) return EXIT_USAGE;
        if (pArgs->bAnswers && kind) {
            fprintf(stderr, "--kind has no meaning with --answers\n");
            return EXIT_USAGE;
        }
        return pArgs->bAnswers ? DiffAnswers(pArgs->strOld, pArgs->strNew, pArgs->bJson, UseColour())
                               : DiffListFiles(pArgs->strOld, pArgs->strNew, kind, pArgs->bJson);
    };
}

FnRun AddDoctor(CLI::App& cmd, const std::function<void(CLI::App&)>&) {
    struct SArgs {
        std::string strHost;
        bool bJson = false;
    };
    auto pArgs = std::make_shared<SArgs>();
    cmd.add_option("--host", pArgs->strHost, "The host executable, for its Log folder and live channel")
        ->check(CLI::ExistingFile);
    cmd.add_flag("--json", pArgs->bJson, "JSON for collecting from many machines (docs/DoctorJson.md)");
    cmd.footer(EXITS_DOCTOR);
    return [pArgs](std::optional<EPkgList>) {
        const SDoctorReport report =
            RunDoctor(pArgs->strHost.empty() ? std::nullopt : std::optional<std::string>(pArgs->strHost));
        if (pArgs->bJson)
            fputs(DoctorJson(report).c_str(), stdout);
        else
            PrintDoctorText(report, UseColour());
        return DoctorExitCode(report);
    };
}

// In the order --help lists them.
const SSubcommand SUBCOMMANDS[] = {
    {"build", "Build a list file from JSON", AddBuild},
    {"show", "Show a list file as JSON or a table", AddShow},
    {"verify", "Check the CRC trailer and decode every record", AddVerify},
    {"explain", "Explain what a client view's data directory answers, and why", AddExplain},
    {"diff", "Compare two list files of one kind, or two data directories' answers", AddDiff},
    {"doctor", "Check this machine as a host would meet it: client view, lists, right files, the host's side",
     AddDoctor},
};
}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Builds, shows and verifies package list files."};
    app.require_subcommand(1);
    // Options are the "--" forms on every system: a path written with
    // forward slashes (/tmp/x.dat under wine) is a path, not a "/x" option.
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", "pkglist " HALVEX_VERSION);
    std::string strKind;
    const auto fnAddKind = [&strKind](CLI::App& cmd) {
        cmd.add_option("--kind", strKind, "List kind: menu, store (package records) or ext (extension records)")
            ->check(CLI::IsMember({"menu", "store", "ext", "package"}));
    };
    std::vector<std::pair<const CLI::App*, FnRun>> vecRuns;
    for (const SSubcommand& sub : SUBCOMMANDS) {
        CLI::App* pCmd = app.add_subcommand(sub.pszName, sub.pszHelp);
        vecRuns.emplace_back(pCmd, sub.pfnAdd(*pCmd, fnAddKind));
    }
    app.footer("Each subcommand's --help gives its exit codes: 0 good, 1 a bad file (diff: different), "
               "2 usage error or trouble.");

    int nExit = EXIT_USAGE;
    if (!ParseCommandLine(app, argc, argv, nExit, &ReportUnknownSubcommand)) return nExit;
    const std::optional<EPkgList> kind = strKind.empty() ? std::nullopt : ParseKind(strKind);
    try {
        for (const auto& [pCmd, fnRun] : vecRuns)
            if (*pCmd) return fnRun(kind);
        return EXIT_USAGE;  // not reached: exactly one subcommand is required
    } catch (const std::exception& e) {
        fprintf(stderr, "pkglist: %s\n", e.what());
        return EXIT_BAD_FILE;
    }
}
