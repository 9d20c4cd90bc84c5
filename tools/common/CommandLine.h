// The tools' command lines: one way to end a run at --help, --version or a
// bad command line, as operators expect of every tool.
#pragma once

#include <CLI/CLI.hpp>

// Exit status of a bad command line, in every tool.
constexpr int EXIT_USAGE = 2;

// Parses argv into app. False when the run ends here, with its exit status
// in nExit: help or version printed (0), or a bad command line said on
// standard error (EXIT_USAGE).
// pfnSayWhy, when given, may say what is wrong in the tool's own words
// first; it returns true when it did, and CLI11's message is left out.
inline bool ParseCommandLine(CLI::App& app, int argc, char** argv, int& nExit,
                             bool (*pfnSayWhy)(CLI::App& app, int argc, char** argv) = nullptr) {
    try {
        app.parse(argc, argv);
        return true;
    } catch (const CLI::CallForHelp& e) {
        nExit = app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        nExit = app.exit(e);
    } catch (const CLI::ParseError& e) {
        if (!pfnSayWhy || !pfnSayWhy(app, argc, argv)) app.exit(e);  // the message, on standard error
        nExit = EXIT_USAGE;
    }
    return false;
}
