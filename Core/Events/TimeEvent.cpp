/*
 * Sorts the target times once, then walks them with an index that shouldFire moves only forward.
 */
#include "Core/Events/TimeEvent.hpp"

#include "Core/Runners/RunnerTrait.hpp"
#include "Core/Simulation.hpp"

#include <algorithm>

TimeEvent::TimeEvent(std::vector<double> targets) : Event(Event::Kind::TimeStep), times(std::move(targets)) {
    std::sort(times.begin(), times.end());
}

bool TimeEvent::shouldFire() {
    if (nextIndex >= times.size()) return false;
    double const t = Simulation::current("a time event").getRunner()->getCycleValue();
    if (!(t >= times[nextIndex])) return false;
    // Targets 1.0 and 2.0 with t = 2.5 give one firing and move the index to 2.
    while (nextIndex < times.size() && times[nextIndex] <= t)
        ++nextIndex;
    return true;
}
