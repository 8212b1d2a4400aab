#pragma once
// PerformanceTracker: a named timing scope. Constructing one enters the child of that name below
// the scope open at the time (creating it on first use); destroying it adds the elapsed time and
// one call to that node. The process-wide tree thus mirrors the call structure, and `print`
// writes it with call counts and total seconds. Scopes nest like automatic objects and belong to
// one thread at a time.
#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

class PerformanceTracker {
public:
    using Clock = std::chrono::steady_clock;

    /// One node of the timing tree.
    struct PerformanceData {
        int calls = 0;
        std::int64_t totalNanoseconds = 0;
        Clock::time_point start{};
        PerformanceData* parent = nullptr; // not owned
        std::unordered_map<std::string, PerformanceData> children;

        /// Writes this node and, below it, its children.
        void print(const std::string& prefix, bool last, const std::string& name) const;
    };

    explicit PerformanceTracker(const std::string& name);
    ~PerformanceTracker();
    PerformanceTracker(const PerformanceTracker&) = delete;
    PerformanceTracker& operator=(const PerformanceTracker&) = delete;

    /// Writes the whole tree to standard output, below a root named "ostrel".
    static void print();

private:
    Clock::time_point start_;
    std::string name_;
};
