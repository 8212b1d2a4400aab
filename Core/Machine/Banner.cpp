/*
 * Builds the welcome text as one string and writes it to standard output from the main process
 * alone, with the version formatted separately and spliced into the greeting.
 */
#include "Core/Machine/Banner.hpp"

#include "Core/Machine/Machine.hpp"

#include <fmt/format.h>

#include <iostream>

std::string Banner::getVersionString() {
    return fmt::format("{}.{}.{}", 0, 7, 3);
}

std::string Banner::text() {
    const std::string rule(78, '~');
    std::string t;
    t += "\n";
    t += rule + "\n";
    t += "\n";
    t += "Welcome to ostrel (" + getVersionString() + ")\n";
    t += "\n";
    t += "             ostrel - a finite element application framework\n";
    // The raw string keeps the backslashes as they stand and ends with its own line break.
    t += R"(                                 _                _
                      ___   ___ | |_  _ __   ___ | |
                     / _ \ / __|| __|| '__| / _ \| |
                    | (_) |\__ \| |_ | |   |  __/| |
                     \___/ |___/ \__||_|    \___||_|
)";
    t += "\n";
    // ostrel has no web site and no contact address: the banner points only at what the repository holds.
    t += "Build, run and test: see README.md; example scripts are in examples/.\n";
    t += "\n";
    t += "Use this software at your own risk. No warranty provided.\n";
    t += "\n";
    t += rule + "\n";
    return t;
}

void Banner::print() {
    // Throws until a Machine has been constructed, because the rank is unknown before then.
    if (!Machine::isMainProcess()) return;
    std::cout << text();
    std::cout.flush();
}
