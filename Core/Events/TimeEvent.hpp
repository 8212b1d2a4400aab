#pragma once
// A time step event that fires when the simulated time reaches listed targets.
#include "Core/Events/Event.hpp"

#include <cstddef>
#include <vector>

/// Fires at the first time step whose cycle value (the unsteady runner's time) has reached the next of its
/// target times; several targets passed within one step give one firing, and no target fires twice.
class TimeEvent : public Event {
public:
    explicit TimeEvent(std::vector<double> times);
    bool shouldFire() override;

    std::vector<double> times; ///< ascending
    std::size_t nextIndex = 0; ///< first target not yet reached
};
