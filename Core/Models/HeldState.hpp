#pragma once
// State that an object of the script keeps on behalf of its simulation, outside every model: the
// progress of a shape optimisation (its minimiser's memory, the reference shape of its mesh). A
// holder tells the simulation it holds such a state (Simulation::holdState); a save writes it with
// the models' states, in the same state file, under the holder's name; a load keeps it until the
// script builds the object again, which takes it (Simulation::takeLoadedState) and goes on from it.
#include "Core/Models/ModelState.hpp"

#include <optional>

namespace ostrel {

class HeldStateTrait {
public:
    virtual ~HeldStateTrait() = default;
    /// The state to save now, named (StateSnapshot::model) by the holder; empty when there is none.
    virtual std::optional<StateSnapshot> captureHeldState() const = 0;
};

} // namespace ostrel
