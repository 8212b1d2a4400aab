/*
 * Holds the process-wide logger and filters lines on their way to standard output. A line must
 * first reach the threshold, then the current logger must be allowed to write; after that it is
 * printed bare or with its level prefix. The static calls also work before createInstance.
 */
#include "Core/Common/Logger.hpp"

#include "Core/Machine/Machine.hpp"

#include <unistd.h>

#include <cstdio>
#include <memory>

namespace {
std::unique_ptr<Logger> current_logger;
std::optional<bool> terminal_override;

constexpr std::string_view prefix(Verbosity level) {
    switch (level) {
    case Verbosity::DEBUG:
        return "[DEBUG] ";
    case Verbosity::INFO:
        return "[INFO] ";
    case Verbosity::WARNING:
        return "[WARNING] ";
    case Verbosity::ERROR:
        return "[ERROR] ";
    default:
        return {};
    }
}
} // namespace

Logger::Logger(bool write, Verbosity threshold) : threshold_(threshold), write_(write) {}

void Logger::createInstance(bool write, Verbosity threshold) {
    current_logger = std::make_unique<Logger>(write, threshold);
}

// The pointer is non-owning and dangles once createInstance replaces the logger.
Logger* Logger::getInstance() {
    return current_logger.get();
}

void Logger::setLogLevel(Verbosity threshold) {
    if (current_logger) current_logger->threshold_ = threshold;
}

Verbosity Logger::getLogLevel() {
    return current_logger ? current_logger->threshold_ : Verbosity::DEFAULT;
}

// Levels compare by number, so a threshold of WARNING (4) also drops the raw value 3.
bool Logger::wouldLog(Verbosity level) {
    return static_cast<unsigned>(level) >= static_cast<unsigned>(getLogLevel());
}

void Logger::log(Verbosity level, const std::string& message) {
    if (!wouldLog(level)) return;
    // Before any Machine exists there is no logger and no rank yet; this build is one process,
    // so such early lines are written rather than lost.
    if (current_logger && !current_logger->write_) return;
    const auto raw = static_cast<unsigned>(level);
    if (level == Verbosity::DEFAULT || raw == 3) {
        if (current_logger) {
            print(message);
        } else {
            // print would ask Machine for the main process, so without a logger the line goes
            // straight to the stream.
            std::cout << message << '\n';
            std::cout.flush();
        }
        return;
    }
    const std::string_view head = prefix(level);
    // A value that is no known level, such as 7, passes the threshold but has no prefix and is
    // dropped.
    if (head.empty()) return;
    std::cout << head << message << '\n';
    std::cout.flush();
}

bool Logger::outputIsTerminal() {
    if (terminal_override) return *terminal_override;
    return ::isatty(::fileno(stdout)) == 1;
}

void Logger::setOutputIsTerminal(std::optional<bool> terminal) {
    terminal_override = terminal;
}

bool detail::printOnThisProcess() {
    return Machine::isMainProcess();
}
