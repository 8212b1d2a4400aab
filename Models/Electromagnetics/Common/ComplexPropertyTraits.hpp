#pragma once
// The property interfaces of the frequency-domain electromagnetic materials: each hands out a real 3×3
// tensor coefficient (a new engine per call) and saves and restores itself. The permeability methods
// hand out the reluctivity ν = μ⁻¹ (m/H), the permittivity methods the absolute permittivity (F/m), the
// conductivity methods the conductivity (S/m).
#include "Base/Methods/PropertyMethods.hpp"
#include "Core/Serialization/SerializationTrait.hpp"

namespace ostrel::Electromagnetics::Common {

class ComplexElectricConductivityPropertyTrait : public virtual ostrel::Common::MethodTensorTrait,
                                                 public virtual SerializationTrait {
public:
    ~ComplexElectricConductivityPropertyTrait() override = default;
};

class ComplexElectricPermittivityPropertyTrait : public virtual ostrel::Common::MethodTensorTrait,
                                                 public virtual SerializationTrait {
public:
    ~ComplexElectricPermittivityPropertyTrait() override = default;
};

class ComplexMagneticPermeabilityPropertyTrait : public virtual ostrel::Common::MethodTensorTrait,
                                                 public virtual SerializationTrait {
public:
    ~ComplexMagneticPermeabilityPropertyTrait() override = default;
    /// True when the tensor depends on the solved field (none of the constant methods).
    virtual bool isFieldDependent() const { return false; }
};

} // namespace ostrel::Electromagnetics::Common
