// pkglist: builds list files from JSON, shows them as JSON or a table,
// verifies them, naming what is wrong with a damaged one, explains why a
// client view's data directory answers what it answers, and compares lists.
//
// Exit codes: 0 good, 1 bad file (or bad JSON input), 2 usage error or a
// file the system would not let us read or write; diff answers 0 equal,
// 1 different, 2 trouble (ListDiff.h). Each subcommand's --help has its own.
// Results go to standard output, complaints to standard error.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Doctor.h"
#include "Explain.h"
#include "HalvexVersion.h"
#include "ListCheck.h"
#include "ListDiff.h"
#include "ListDocument.h"
#include "ListEncoder.h"
#include "ListJson.h"
#include "ListWalk.h"
#include "datafile/CRC32.h"
#include "datafile/CRCChkFile.h"
#include "datafile/VarLengthField.h"
#include "platform/OsConsole.h"

namespace {
constexpr int EXIT_GOOD = 0;
constexpr int EXIT_BAD_FILE = 1;
constexpr int EXIT_USAGE = 2;  // also a file the system would not let us read or write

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
        const uint32_t dwTrailing = uint32_t(c.strPayload.size()) - c.walk.dwEnd;
        printf("%s: OK: %s list, %u %s records, %zu payload bytes, CRC 0x%08X\n", strPath.c_str(), KindText(c.kind),
               c.walk.dwCount, RecordKindName(c.kind), c.strPayload.size(),
               Crc32(c.strPayload.data(), c.strPayload.size()));
        if (c.bGuessed)
            fprintf(stderr, "%s: note: kind guessed from the content; give --kind to be sure\n", strPath.c_str());
        if (dwTrailing)
            fprintf(stderr, "%s: note: %u bytes after the last record are ignored\n", strPath.c_str(), dwTrailing);
        if (c.walk.dwDuplicates)
            fprintf(stderr, "%s: note: %u records repeat an earlier id; the catalogue keeps the last\n",
                    strPath.c_str(), c.walk.dwDuplicates);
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
bool ReportUnknownSubcommand(CLI::App& app, int argc, char** argv) {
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
}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Builds, shows and verifies package list files."};
    app.require_subcommand(1);
    // Options are the "--" forms on every system: a path written with
    // forward slashes (/tmp/x.dat under wine) is a path, not a "/x" option.
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", "pkglist " HALVEX_VERSION);

    std::string strKind;
    auto addKind = [&](CLI::App* pCmd) {
        pCmd->add_option("--kind", strKind, "List kind: menu, store (package records) or ext (extension records)")
            ->check(CLI::IsMember({"menu", "store", "ext", "package"}));
    };

    std::string strBuildIn, strBuildOut;
    CLI::App* pBuild = app.add_subcommand("build", "Build a list file from JSON");
    bool bAllowDuplicates = false;
    pBuild->add_option("input", strBuildIn, "JSON input")->required();
    pBuild->add_option("output", strBuildOut, "List file to write, - for standard output")->required();
    pBuild->add_flag("--allow-duplicates", bAllowDuplicates,
                     "Build records that repeat an id, with a warning each (the catalogue keeps the last)");
    addKind(pBuild);
    pBuild->footer(EXITS_BUILD);

    std::string strShowIn, strShowOut;
    bool bTable = false;
    CLI::App* pShow = app.add_subcommand("show", "Show a list file as JSON or a table");
    pShow->add_option("input", strShowIn, "List file")->required();
    pShow->add_flag("--table", bTable, "A readable table instead of JSON");
    pShow->add_option("-o,--output", strShowOut, "Write the JSON here instead of standard output");
    addKind(pShow);
    pShow->footer(EXITS_SHOW);

    std::vector<std::string> vecVerify;
    CLI::App* pVerify = app.add_subcommand("verify", "Check the CRC trailer and decode every record");
    pVerify->add_option("files", vecVerify, "List files, each checked")->required();
    addKind(pVerify);
    pVerify->footer(EXITS_VERIFY);

    std::string strExplainDir;
    std::vector<uint32_t> vecExplainIds;
    bool bExplainJson = false, bLibraryLog = false;
    CLI::App* pExplain =
        app.add_subcommand("explain", "Explain what a client view's data directory answers, and why");
    pExplain->add_option("data_dir", strExplainDir, "The data directory with the three list files")
        ->required()
        ->check(CLI::ExistingDirectory);
    pExplain->add_option("ids", vecExplainIds, "Package ids (default: every id of the extension list)");
    pExplain->add_flag("--json", bExplainJson, "JSON for scripts instead of the table");
    pExplain->add_flag("--library-log", bLibraryLog, "Show the library's own log lines on standard error");
    pExplain->footer(EXITS_EXPLAIN);

    std::string strDiffOld, strDiffNew;
    bool bDiffJson = false, bAnswers = false;
    CLI::App* pDiff =
        app.add_subcommand("diff", "Compare two list files of one kind, or two data directories' answers");
    pDiff->add_option("old", strDiffOld, "Old list file (data directory with --answers)")->required();
    pDiff->add_option("new", strDiffNew, "New list file (data directory with --answers)")->required();
    pDiff->add_flag("--answers", bAnswers, "Compare what every id answers in two data directories");
    pDiff->add_flag("--json", bDiffJson, "JSON for scripts");
    addKind(pDiff);
    pDiff->footer(EXITS_DIFF);
    std::string strDoctorHost;
    bool bDoctorJson = false;
    CLI::App* pDoctor = app.add_subcommand(
        "doctor", "Check this machine as a host would meet it: client view, lists, right files, the host's side");
    pDoctor->add_option("--host", strDoctorHost, "The host executable, for its Log folder and live channel")
        ->check(CLI::ExistingFile);
    pDoctor->add_flag("--json", bDoctorJson, "JSON for collecting from many machines (docs/DoctorJson.md)");
    pDoctor->footer(EXITS_DOCTOR);
    app.footer("Each subcommand's --help gives its exit codes: 0 good, 1 a bad file (diff: different), "
               "2 usage error or trouble.");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        if (app.get_subcommands().empty() && ReportUnknownSubcommand(app, argc, argv)) return EXIT_USAGE;
        app.exit(e);  // prints the message to stderr
        return EXIT_USAGE;
    }
    const std::optional<EPkgList> kind = strKind.empty() ? std::nullopt : ParseKind(strKind);
    try {
        if (*pBuild) return CmdBuild(strBuildIn, strBuildOut, kind, bAllowDuplicates);
        if (*pShow) return CmdShow(strShowIn, kind, bTable, strShowOut);
        if (*pDoctor) {
            const SDoctorReport report =
                RunDoctor(strDoctorHost.empty() ? std::nullopt : std::optional<std::string>(strDoctorHost));
            if (bDoctorJson)
                fputs(DoctorJson(report).c_str(), stdout);
            else
                PrintDoctorText(report, UseColour());
            return DoctorExitCode(report);
        }
        if (*pExplain) return CmdExplain(strExplainDir, vecExplainIds, bExplainJson, bLibraryLog);
        if (*pDiff) {
            if (!DiffPathsFit(strDiffOld, strDiffNew, bAnswers)) return EXIT_USAGE;
            if (bAnswers && kind) {
                fprintf(stderr, "--kind has no meaning with --answers\n");
                return EXIT_USAGE;
            }
            return bAnswers ? DiffAnswers(strDiffOld, strDiffNew, bDiffJson, UseColour())
                            : DiffListFiles(strDiffOld, strDiffNew, kind, bDiffJson);
        }
        return CmdVerify(vecVerify, kind);
    } catch (const std::exception& e) {
        fprintf(stderr, "pkglist: %s\n", e.what());
        return EXIT_BAD_FILE;
    }
}
