#pragma once
// DefaultRunner: the placeholder every new simulation starts with until a steady or unsteady
// runner is set. It refuses to initialise, run or reset.
#include "Core/Runners/RunnerTrait.hpp"
#include "Core/Serialization/SerializableObject.hpp"

class DefaultRunner : public RunnerTrait, public SerializableObject {
public:
    DefaultRunner();
    /// Reads no key.
    explicit DefaultRunner(const Properties& properties);

    void load(const Properties& properties) override;
    /// Writes "ClassName" only.
    void save(Properties& properties) const override;
    void registerCoefficientFunctions(CoefficientFunctionManager& manager) override;
    /// These three throw std::runtime_error "No runner specified.".
    void initialize() override;
    void run() override;
    void reset() override;
    double getCycleValue() const override { return 0.0; }
};
