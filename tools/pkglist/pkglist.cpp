// pkglist: builds list files from JSON, shows them as JSON or a table,
// verifies them, naming what is wrong with a damaged one, explains why a
// client view's data directory answers what it answers, and compares lists.
//
// Exit codes: 0 good, 1 bad file (or bad JSON input), 2 usage error; diff
// answers 0 equal, 1 different, 2 trouble (ListDiff.h).
// Results go to standard output, complaints to standard error.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "Explain.h"
#include "HalvexVersion.h"
#include "ListCheck.h"
#include "ListDiff.h"
#include "ListEncoder.h"
#include "ListJson.h"
#include "ListWalk.h"
#include "datafile/CRC32.h"
#include "datafile/CRCChkFile.h"
#include "datafile/VarLengthField.h"

namespace {
constexpr int EXIT_GOOD = 0;
constexpr int EXIT_BAD_FILE = 1;
constexpr int EXIT_USAGE = 2;

// CheckFile, with its complaint on standard error.
SChecked CheckFileLoud(const std::string& strPath, std::optional<EKindName> kind) {
    SChecked c = CheckFile(strPath, kind);
    if (!c.bOk) fprintf(stderr, "%s: %s\n", strPath.c_str(), c.strProblem.c_str());
    return c;
}

int CmdVerify(const std::vector<std::string>& vecPaths, std::optional<EKindName> kind) {
    int nExit = EXIT_GOOD;
    for (const auto& strPath : vecPaths) {
        const SChecked c = CheckFileLoud(strPath, kind);
        if (!c.bOk) {
            nExit = EXIT_BAD_FILE;
            continue;
        }
        const uint32_t dwTrailing = uint32_t(c.strPayload.size()) - c.walk.dwEnd;
        printf("%s: OK: %s list, %u %s records, %zu payload bytes, CRC 0x%08X\n", strPath.c_str(), KindText(c.kind),
               c.walk.dwCount, KindRecordName(RecordKindOf(c.kind)), c.strPayload.size(),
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
    if (RecordKindOf(c.kind) == EListKind::Package) {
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

int CmdShow(const std::string& strPath, std::optional<EKindName> kind, bool bTable, const std::string& strOut) {
    const SChecked c = CheckFileLoud(strPath, kind);
    if (!c.bOk) return EXIT_BAD_FILE;
    if (bTable) {
        PrintTable(c);
        return EXIT_GOOD;
    }
    CJson j;
    j["kind"] = KindText(c.kind);
    j["records"] = CJson::array();
    if (RecordKindOf(c.kind) == EListKind::Package)
        ForEachDecoded<CPackageInfoList>(c.strPayload, [&](const CPackageInfo& i) { j["records"].push_back(PackageToJson(i)); });
    else
        ForEachDecoded<CPackageExInfoList>(c.strPayload,
                                           [&](const CPackageExInfo& e) { j["records"].push_back(PackageExToJson(e)); });
    const std::string strText = j.dump(2) + "\n";
    if (strOut.empty() || strOut == "-") {
        fwrite(strText.data(), 1, strText.size(), stdout);
        return EXIT_GOOD;
    }
    std::ofstream out(strOut, std::ios::binary);
    out << strText;
    if (!out.flush()) {
        fprintf(stderr, "%s: cannot write\n", strOut.c_str());
        return EXIT_BAD_FILE;
    }
    return EXIT_GOOD;
}

int CmdExplain(const std::string& strDir, const std::vector<uint32_t>& vecIds, bool bJson, bool bLibraryLog) {
    SCatalogueLoad load;
    std::string strError;
    if (!ExplainDirectory(strDir, vecIds.empty() ? EIdSet::ExtList : EIdSet::Given, vecIds, bLibraryLog, load,
                          strError)) {
        fprintf(stderr, "%s\n", strError.c_str());
        return EXIT_USAGE;
    }
    if (bJson)
        printf("%s\n", ExplanationToJson(load).dump(2, ' ', false, CJson::error_handler_t::replace).c_str());
    else
        PrintExplanation(load, UseColour());
    return EXIT_GOOD;
}

// The record kind of a document without "kind": by its field names.
std::optional<EKindName> KindFromRecords(const CJson& jRecords) {
    for (const auto& r : jRecords) {
        if (!r.is_object()) continue;
        if (r.contains("ExtParams") || r.contains("PkgExAttr")) return EKindName::Ext;
        for (const char* psz : {"PkgPath", "VDiskPath", "LargeUrl", "SmallUrl", "PkgLocalClass", "PkgIDCVer",
                                "PkgLocalVer", "PkgIdxCRC", "PkgAttr4", "VDiskUpdateDate", "PkgExtra1", "PkgExtra5"})
            if (r.contains(psz)) return EKindName::Menu;
    }
    return std::nullopt;
}

int CmdBuild(const std::string& strIn, const std::string& strOut, std::optional<EKindName> kindGiven) {
    std::string strText;
    if (!ReadWholeFile(strIn, strText)) {
        fprintf(stderr, "%s: cannot read the file\n", strIn.c_str());
        return EXIT_BAD_FILE;
    }
    CJson j;
    try {
        j = CJson::parse(strText);
    } catch (const CJson::parse_error& e) {
        fprintf(stderr, "%s: not JSON: %s\n", strIn.c_str(), e.what());
        return EXIT_BAD_FILE;
    }
    const CJson* pRecords = &j;
    std::optional<EKindName> kindDoc;
    if (j.is_object()) {
        if (j.contains("kind")) {
            kindDoc = j["kind"].is_string() ? ParseKind(j["kind"].get<std::string>()) : std::nullopt;
            if (!kindDoc) {
                fprintf(stderr, "%s: \"kind\" must be \"menu\", \"store\" or \"ext\"\n", strIn.c_str());
                return EXIT_BAD_FILE;
            }
        }
        if (!j.contains("records")) {
            fprintf(stderr, "%s: no \"records\" array\n", strIn.c_str());
            return EXIT_BAD_FILE;
        }
        pRecords = &j["records"];
    }
    if (!pRecords->is_array()) {
        fprintf(stderr, "%s: the records must be a JSON array\n", strIn.c_str());
        return EXIT_BAD_FILE;
    }
    if (kindGiven && kindDoc && RecordKindOf(*kindGiven) != RecordKindOf(*kindDoc)) {
        fprintf(stderr, "--kind %s contradicts the document's kind \"%s\"\n", KindText(*kindGiven), KindText(*kindDoc));
        return EXIT_USAGE;
    }
    std::optional<EKindName> kind = kindGiven ? kindGiven : kindDoc;
    if (!kind) kind = KindFromRecords(*pRecords);
    if (!kind) kind = KindFromFileName(strOut);
    if (!kind) {
        fprintf(stderr, "%s: cannot tell the list kind; give --kind menu|store|ext\n", strIn.c_str());
        return EXIT_USAGE;
    }

    std::string strPayload;
    size_t nRecord = 0;
    try {
        if (RecordKindOf(*kind) == EListKind::Package) {
            std::vector<CPackageInfo> vec;
            for (const auto& r : *pRecords) {
                ++nRecord;
                vec.push_back(PackageFromJson(r));
            }
            strPayload = EncodePackageList(vec);
        } else {
            std::vector<CPackageExInfo> vec;
            for (const auto& r : *pRecords) {
                ++nRecord;
                vec.push_back(PackageExFromJson(r));
            }
            strPayload = EncodePackageExList(vec);
        }
    } catch (const CJsonFormatError& e) {
        fprintf(stderr, "%s: record %zu: %s\n", strIn.c_str(), nRecord, e.what());
        return EXIT_BAD_FILE;
    }
    if (strPayload.size() > 0xFFFFFFFBu) {
        fprintf(stderr, "%s: the list is too large for the format\n", strIn.c_str());
        return EXIT_BAD_FILE;
    }

    CCRCChkFile file;  // the trailer written by the class that checks it
    if (!file.Open(strOut.c_str(), CFile::modeCreate | CFile::modeWrite | CFile::shareExclusive)) {
        fprintf(stderr, "%s: cannot create the file\n", strOut.c_str());
        return EXIT_BAD_FILE;
    }
    try {
        file.Write(strPayload.data(), uint32_t(strPayload.size()));
        file.Close();
    } catch (const CFileException& e) {
        fprintf(stderr, "%s: write failed (system error %u)\n", strOut.c_str(), e.m_lOsError);
        return EXIT_BAD_FILE;
    }
    const SChecked c = CheckFileLoud(strOut, kind);  // catches a short write the class swallowed
    if (!c.bOk) return EXIT_BAD_FILE;
    printf("%s: %s list, %zu records, %zu bytes\n", strOut.c_str(), KindText(*kind), pRecords->size(),
           strPayload.size() + 4);
    return EXIT_GOOD;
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
    pBuild->add_option("input", strBuildIn, "JSON input")->required()->check(CLI::ExistingFile);
    pBuild->add_option("output", strBuildOut, "List file to write")->required();
    addKind(pBuild);

    std::string strShowIn, strShowOut;
    bool bTable = false;
    CLI::App* pShow = app.add_subcommand("show", "Show a list file as JSON or a table");
    pShow->add_option("input", strShowIn, "List file")->required()->check(CLI::ExistingFile);
    pShow->add_flag("--table", bTable, "A readable table instead of JSON");
    pShow->add_option("-o,--output", strShowOut, "Write the JSON here instead of standard output");
    addKind(pShow);

    std::vector<std::string> vecVerify;
    CLI::App* pVerify = app.add_subcommand("verify", "Check the CRC trailer and decode every record");
    pVerify->add_option("files", vecVerify, "List files")->required()->check(CLI::ExistingFile);
    addKind(pVerify);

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

    std::string strDiffOld, strDiffNew;
    bool bDiffJson = false, bAnswers = false;
    CLI::App* pDiff =
        app.add_subcommand("diff", "Compare two list files of one kind, or two data directories' answers");
    pDiff->add_option("old", strDiffOld, "Old list file (data directory with --answers)")->required();
    pDiff->add_option("new", strDiffNew, "New list file (data directory with --answers)")->required();
    pDiff->add_flag("--answers", bAnswers, "Compare what every id answers in two data directories");
    pDiff->add_flag("--json", bDiffJson, "JSON for scripts");
    addKind(pDiff);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);  // prints the message to stderr
        return EXIT_USAGE;
    }
    const std::optional<EKindName> kind = strKind.empty() ? std::nullopt : ParseKind(strKind);
    try {
        if (*pBuild) return CmdBuild(strBuildIn, strBuildOut, kind);
        if (*pShow) return CmdShow(strShowIn, kind, bTable, strShowOut);
        if (*pExplain) return CmdExplain(strExplainDir, vecExplainIds, bExplainJson, bLibraryLog);
        if (*pDiff) {
            std::error_code ec;
            namespace fs = std::filesystem;
            const bool bDirs = fs::is_directory(strDiffOld, ec) && fs::is_directory(strDiffNew, ec);
            const bool bFiles = fs::is_regular_file(strDiffOld, ec) && fs::is_regular_file(strDiffNew, ec);
            if (bAnswers ? !bDirs : !bFiles) {
                fprintf(stderr, bAnswers ? "diff --answers compares two data directories\n"
                                         : "diff compares two list files; give --answers for two data directories\n");
                return EXIT_USAGE;
            }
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
