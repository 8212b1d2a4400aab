#pragma once
// What a subscription listens to: one kind of occurrence of a run (initialisation, run completion, a time
// step, an iteration) and the decision, each time that kind occurs, whether the subscribers run. Asking may
// change the event (a stride event counts every occurrence).
#include <cstdint>

class Event {
public:
    enum class Kind : std::uint8_t { Initialization = 0, RunCompletion = 1, TimeStep = 2, Iteration = 3 };

    explicit Event(Kind kind) : kind_(kind) {}
    virtual ~Event() = default;

    /// A plain event fires every time its kind occurs.
    virtual bool shouldFire() { return true; }
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

/// Fires on every stride-th occurrence of its kind.
class StrideEvent : public Event {
public:
    /// A stride below 1 throws std::invalid_argument.
    StrideEvent(Kind kind, std::int32_t stride);
    bool shouldFire() override;

    std::int32_t stride;
    std::int32_t counter = 0; ///< occurrences seen so far
};
