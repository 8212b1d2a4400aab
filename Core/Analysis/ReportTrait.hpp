#pragma once
// ReportTrait: a named, persistent object that evaluates one quantity of the current solution
// (an integral, an average, an extremum, a probe, a circuit quantity) and returns it as a Value.
// Implementations add SerializableObject as a further base so the factory can restore them.
#include "Core/Serialization/NameTrait.hpp"
#include "Core/Serialization/SerializationTrait.hpp"

class Value;

class ReportTrait : public NameTrait, public SerializationTrait {
public:
    ~ReportTrait() override = default;
    virtual Value evaluate() const = 0;
};
