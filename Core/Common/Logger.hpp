#pragma once
// The log: one Logger per process, created by the Machine, writing to standard output.
//
// DEBUG, INFO, WARNING and ERROR lines carry a "[LEVEL] " prefix; DEFAULT lines are printed bare.
// Lines below the threshold, and every line on a process that is not the main one, are dropped.
// The formatted call takes "{}" replacement fields and formats only when the line will be kept.
#include "Core/Common/Verbosity.hpp"

#include <fmt/format.h>

#include <iostream>
#include <optional>
#include <string>
#include <string_view>

class Logger {
public:
    Logger(bool write, Verbosity threshold);

    /// Makes a new logger the current one; the previous one is destroyed.
    static void createInstance(bool write, Verbosity threshold);
    /// The current logger, or null before the first createInstance.
    static Logger* getInstance();
    /// Changes the threshold of the current logger; without one nothing happens.
    static void setLogLevel(Verbosity threshold);
    /// The current threshold (DEFAULT while no logger exists).
    static Verbosity getLogLevel();

    /// Writes one line at the given level.
    static void log(Verbosity level, const std::string& message);

    /// Formats and writes one line; nothing is formatted when the level is below the threshold.
    template <class... Args>
    requires(sizeof...(Args) > 0) static void log(Verbosity level, std::string_view text,
                                                  const Args&... args) {
        if (!wouldLog(level)) return;
        log(level, fmt::vformat(text, fmt::make_format_args(args...)));
    }

    /// Whether standard output is a terminal: what redraws on the screen (the progress bar) is drawn
    /// only there, plain lines go to files and pipes.
    static bool outputIsTerminal();
    /// Makes outputIsTerminal answer `terminal` (tests); std::nullopt asks the system again.
    static void setOutputIsTerminal(std::optional<bool> terminal);

private:
    static bool wouldLog(Verbosity level);

    Verbosity threshold_;
    bool write_;
};

namespace detail {
/// Machine::isMainProcess, reached without including the machine description here.
bool printOnThisProcess();
} // namespace detail

/// Writes the arguments one after another and a line feed to standard output, then flushes; only
/// on the main process.
template <class... Args>
void print(const Args&... args) {
    if (!detail::printOnThisProcess()) return;
    ((std::cout << args), ...);
    std::cout << '\n';
    std::cout.flush();
}
