#pragma once
// A change stamp: one unsigned 64-bit value drawn from a process-wide counter (first value 1, never
// handed out twice). A mesh renews its stamp whenever its geometry or topology may have changed;
// holders of mesh-derived data keep the stamp they built with and rebuild when it differs.
#include <cstdint>

class TimeStamp {
public:
    TimeStamp() = default;
    explicit TimeStamp(std::uint64_t value) : value_(value) {}

    /// A fresh value; safe from any thread.
    static TimeStamp next();

    std::uint64_t value() const { return value_; }
    bool operator==(const TimeStamp&) const = default;

private:
    std::uint64_t value_ = 0;
};
