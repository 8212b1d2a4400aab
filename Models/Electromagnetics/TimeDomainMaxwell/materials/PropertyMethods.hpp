#pragma once
// How a time-domain Maxwell material knows its permittivity ε (F/m) and its conductivity σ (S/m): a
// method object hands out a reentrant scalar coefficient. Scripts give plain numbers, which become the
// linear isotropic methods: a relative permittivity εr > 0 (ε = εr·ε₀) and a conductivity σ ≥ 0.
// These traits are the full-wave model's own, apart from the transient magnetic and electrostatic
// traits of the same names.
#include "Base/Methods/MethodScalarLaws.hpp"
#include "Core/Serialization/SerializationTrait.hpp"
#include "Models/Electromagnetics/Common/MagneticConstants.hpp"

#include <string_view>

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

/// ε₀ and μ₀ of the model, in F/m and H/m: the constants the electromagnetic models share.
inline constexpr double vacuumPermittivity = ostrel::Electromagnetics::eps0;
inline constexpr double vacuumPermeability = ostrel::Electromagnetics::mu0;

class ElectricPermittivityMethodTrait : public virtual ostrel::Common::MethodScalarTrait,
                                        public virtual SerializationTrait {
public:
    ~ElectricPermittivityMethodTrait() override = default;
};

class ElectricConductivityMethodTrait : public virtual ostrel::Common::MethodScalarTrait,
                                        public virtual SerializationTrait {
public:
    ~ElectricConductivityMethodTrait() override = default;
    /// True when the method describes a conducting material.
    virtual bool isConductive() const = 0;
};

/// ε = Value·ε₀; Value is the relative permittivity, finite and above 0.
class ElectricPermittivityMethodLinearIsotropic
    : public ElectricPermittivityMethodTrait,
      public ostrel::Common::MethodScalarConstant<ElectricPermittivityMethodLinearIsotropic> {
public:
    static constexpr std::string_view factoryKey =
        "Electromagnetics.TimeDomainMaxwell.ElectricPermittivityMethodLinearIsotropic";
    using MethodScalarConstant::MethodScalarConstant;
    static void validateValue(double relativePermittivity);
    std::shared_ptr<fem::Coefficient const> getMethod() const override;
};

/// σ = Value in S/m, finite and not negative.
class ElectricConductivityMethodLinearIsotropic
    : public ElectricConductivityMethodTrait,
      public ostrel::Common::MethodScalarConstant<ElectricConductivityMethodLinearIsotropic> {
public:
    static constexpr std::string_view factoryKey =
        "Electromagnetics.TimeDomainMaxwell.ElectricConductivityMethodLinearIsotropic";
    using MethodScalarConstant::MethodScalarConstant;
    static void validateValue(double conductivity);
    using MethodScalarConstant::getMethod;
    bool isConductive() const override { return getValue() != 0.0; }
};

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell
