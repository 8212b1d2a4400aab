#pragma once
// The property interfaces of the frequency-domain electromagnetic materials: each hands out a real 3×3
// tensor coefficient (a new engine per call) and saves and restores itself. The permeability methods
// hand out the reluctivity ν = μ⁻¹ (m/H), the permittivity methods the absolute permittivity (F/m), the
// conductivity methods the conductivity (S/m).
#include "Base/Methods/PropertyMethods.hpp"
#include "Core/Serialization/SerializationTrait.hpp"

#include <memory>
#include <optional>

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
    /// What the tangent of a field law, d(ν(b)·b)/db, adds to the reluctivity along the field where it is
    /// stiffer than it: the operator term C (a positive semi-definite tensor) of the nonlinear iteration,
    /// and its action on the present potential, C·Re B and C·Im B, which the material adds back to the
    /// load so that the residual keeps ν alone (the term changes the step, not the solution).
    struct TangentCorrection {
        std::shared_ptr<fem::MatrixCoefficient const> operatorTerm;
        std::shared_ptr<fem::VectorCoefficient const> real, imag;
    };
    /// Empty (the default) for a law without a tangent.
    virtual std::optional<TangentCorrection> getTangentCorrection() const { return std::nullopt; }
};

} // namespace ostrel::Electromagnetics::Common
