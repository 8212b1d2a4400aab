#pragma once
// Objects that are not models but must hear once per time step that a new step begins. Every live
// instance is listed in a static registry; the model manager calls callAll() at the end of newTimeStep.
#include <unordered_set>

class TimeStepUpdateTrait {
public:
    TimeStepUpdateTrait();
    TimeStepUpdateTrait(TimeStepUpdateTrait const&);
    TimeStepUpdateTrait& operator=(TimeStepUpdateTrait const&) = default;
    virtual ~TimeStepUpdateTrait();

    virtual void updateTimeStep() = 0;

    /// Calls updateTimeStep() on every live instance, in the set's own (unspecified) order.
    static void callAll();

    static std::unordered_set<TimeStepUpdateTrait*> instances;
};
