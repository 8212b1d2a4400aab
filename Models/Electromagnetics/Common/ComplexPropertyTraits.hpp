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
    /// What the tangent of a field law ν(|B|), d(ν(b)·b)/db = ν + c, adds to the reluctivity: the real-linear
    /// term δH = ν δB + (c / b²)·Re(B̄·δB)·B of the Newton step, which no complex factor can carry (it
    /// stiffens the amplitude of B, not its phase). Its three real tensors couple the real and imaginary
    /// parts of the correction: (c / b²)·Re B Re Bᵀ, (c / b²)·Re B Im Bᵀ and (c / b²)·Im B Im Bᵀ (the fourth
    /// is the transpose of the second). The term changes the step, not the residual, which keeps ν alone.
    struct TangentCorrection {
        std::shared_ptr<fem::MatrixCoefficient const> realReal, realImag, imagImag;
    };
    /// Empty (the default) for a law without a tangent.
    virtual std::optional<TangentCorrection> getTangentCorrection() const { return std::nullopt; }
};

} // namespace ostrel::Electromagnetics::Common
