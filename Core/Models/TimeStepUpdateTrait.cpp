#include "Core/Models/TimeStepUpdateTrait.hpp"

#include <vector>

std::unordered_set<TimeStepUpdateTrait*> TimeStepUpdateTrait::instances;

TimeStepUpdateTrait::TimeStepUpdateTrait() {
    instances.insert(this);
}

// A copy is a live instance of its own and registers itself like any other.
TimeStepUpdateTrait::TimeStepUpdateTrait(TimeStepUpdateTrait const&) {
    instances.insert(this);
}

TimeStepUpdateTrait::~TimeStepUpdateTrait() {
    instances.erase(this);
}

void TimeStepUpdateTrait::callAll() {
    // Walk a snapshot: an update may create or destroy instances, which would invalidate a live walk.
    std::vector<TimeStepUpdateTrait*> const snapshot(instances.begin(), instances.end());
    for (auto* instance : snapshot)
        if (instances.count(instance)) instance->updateTimeStep();
}
