#pragma once
// What a piece of code logs, read at a chosen threshold. The log's threshold is one for the whole
// process, so a test that changes it puts the previous one back, also when the code throws: the tests
// that run after it in the same process log as they would alone.
#include "Core/Common/Logger.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace logcapture {

/// A log threshold for the length of a scope.
class ScopedLogLevel {
public:
    explicit ScopedLogLevel(Verbosity threshold) : previous_(Logger::getLogLevel()) {
        Logger::setLogLevel(threshold);
    }
    ~ScopedLogLevel() { Logger::setLogLevel(previous_); }
    ScopedLogLevel(const ScopedLogLevel&) = delete;
    ScopedLogLevel& operator=(const ScopedLogLevel&) = delete;

private:
    Verbosity previous_;
};

/// The standard output `run` writes with the log at `threshold`.
template <class Run>
std::string capturedAt(Verbosity threshold, Run&& run) {
    ScopedLogLevel const level(threshold);
    testing::internal::CaptureStdout();
    try {
        std::forward<Run>(run)();
    } catch (...) {
        testing::internal::GetCapturedStdout();
        throw;
    }
    return testing::internal::GetCapturedStdout();
}

} // namespace logcapture
