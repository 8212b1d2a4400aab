#include "Core/Machine/PerformanceTracker.hpp"

#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

namespace {
PerformanceTracker::PerformanceData root;
PerformanceTracker::PerformanceData* current = &root;
std::optional<PerformanceTracker::Clock::time_point> program_start;

std::int64_t nanoseconds(PerformanceTracker::Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

// The decimals of the printed seconds: 1, or OSTREL_TIMING_DIGITS (0 to 9) for a benchmark that splits
// stages finer than a tenth of a second.
int printedDigits() {
    const char* text = std::getenv("OSTREL_TIMING_DIGITS");
    if (text == nullptr || *text == '\0') return 1;
    const std::string value(text);
    if (value.size() != 1 || value[0] < '0' || value[0] > '9')
        throw std::invalid_argument(
            "PerformanceTracker: OSTREL_TIMING_DIGITS must be one digit from 0 to 9, got '" + value + "'");
    return value[0] - '0';
}
int digits = 1; // of the print under way
} // namespace

PerformanceTracker::PerformanceTracker(const std::string& name) : start_(Clock::now()), name_(name) {
    if (!program_start) program_start = start_;
    PerformanceData& child = current->children[name_];
    child.start = start_;
    child.parent = current;
    current = &child;
}

PerformanceTracker::~PerformanceTracker() {
    current->totalNanoseconds += nanoseconds(Clock::now() - start_);
    current->calls += 1;
    current = current->parent;
}

void PerformanceTracker::print() {
    const auto now = Clock::now();
    // Scopes still open that never completed show their running time as one call.
    for (PerformanceData* node = current; node && node != &root; node = node->parent) {
        if (node->calls == 0) {
            node->totalNanoseconds = nanoseconds(now - node->start);
            node->calls = 1;
        }
    }
    if (program_start) {
        root.totalNanoseconds = nanoseconds(now - *program_start);
        root.calls = 1;
    }
    digits = printedDigits();
    root.print("", true, "ostrel");
}

void PerformanceTracker::PerformanceData::print(const std::string& prefix, bool last,
                                                const std::string& name) const {
    // The tree is printed in fixed notation; the caller's stream settings are put back afterwards.
    const auto flags = std::cout.flags();
    const auto precision = std::cout.precision();
    std::cout << prefix << (last ? "└─ " : "├─ ") << calls << " calls, " << std::fixed
              << std::setprecision(digits) << static_cast<double>(totalNanoseconds) * 1e-9 << " s : " << name
              << "\n";
    std::size_t index = 0;
    for (const auto& [childName, child] : children) {
        ++index;
        child.print(prefix + (last ? "   " : "│  "), index == children.size(), childName);
    }
    std::cout.flags(flags);
    std::cout.precision(precision);
}
