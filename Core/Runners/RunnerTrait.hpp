#pragma once
// RunnerTrait: what the simulation asks of a runner. A runner publishes its counters as
// coefficient functions, initialises and drives the model manager, and fires the run's events.
// Concrete runners derive from RunnerTrait first and SerializableObject second and write their
// class name as "ClassName" first when they save.
#include "Core/Serialization/SerializationTrait.hpp"

class CoefficientFunctionManager;

class RunnerTrait : public SerializationTrait {
public:
    ~RunnerTrait() override = default;
    virtual void registerCoefficientFunctions(CoefficientFunctionManager& manager) = 0;
    virtual void initialize() = 0;
    virtual void run() = 0;
    virtual void reset() = 0;
    /// The progress measure time events compare with: iteration (steady) or time (unsteady).
    virtual double getCycleValue() const = 0;
};
