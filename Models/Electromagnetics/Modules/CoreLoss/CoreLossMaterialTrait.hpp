#pragma once
// A material of the core-loss model: a volume region and its iron-loss density (W/m³), a reentrant
// scalar engine evaluated from the time-harmonic magnetic model's solution.
#include "Base/Traits/MaterialTraits.hpp"
#include "Core/Serialization/SerializationTrait.hpp"
#include "Fem/fem/coefficient.hpp"

#include <memory>

namespace ostrel::Electromagnetics::CoreLoss {

class CoreLossMaterialTrait : public MaterialTrait, public virtual SerializationTrait {
public:
    ~CoreLossMaterialTrait() override = default;
    /// A new loss-density engine of the material's law.
    virtual std::shared_ptr<fem::Coefficient const> getCoreLossFunction() const = 0;
};

} // namespace ostrel::Electromagnetics::CoreLoss
