#pragma once
// The property methods of the time-harmonic Maxwell materials. Each stores its value in the unit the
// forms need and hands it out unchanged as a 3×3 tensor coefficient:
//
//   conductivity   σ (S/m)                     given σ
//   permittivity   ε = εr·ε0 (F/m)             given εr
//   permeability   ν = (μr·μ0)⁻¹ (m/H)         given μr
//
// A tensor method is built from a 3×3 tensor, an isotropic one from a number; restoring reads "Value" as
// it was stored (never scaled or inverted again). The media are passive: refused, at construction and at
// restore, with the method named and the offending value, are non-finite entries, a permittivity or
// permeability that is not positive (a number ≤ 0, a tensor that is not symmetric positive definite) and
// a conductivity that is negative (a number < 0, a tensor that is not symmetric positive semi-definite).
// An indefinite tensor would make energy where a wave passes (gain, |S11|² + |S21|² > 1).
#include "Base/Methods/PropertyMethods.hpp"
#include "Base/Types/FixedMatrix.hpp"
#include "Models/Electromagnetics/Common/ComplexPropertyTraits.hpp"

#include <string_view>

namespace ostrel::Electromagnetics::TimeHarmonicMaxwell {

using ostrel::Electromagnetics::Common::ComplexElectricConductivityPropertyTrait;
using ostrel::Electromagnetics::Common::ComplexElectricPermittivityPropertyTrait;
using ostrel::Electromagnetics::Common::ComplexMagneticPermeabilityPropertyTrait;

class ComplexElectricConductivityMethodConstantTensor
    : public ComplexElectricConductivityPropertyTrait,
      public ostrel::Common::MethodTensorConstant<ComplexElectricConductivityMethodConstantTensor> {
public:
    static constexpr std::string_view factoryKey =
        "Electromagnetics.TimeHarmonicMaxwell.ComplexElectricConductivityMethodConstantTensor";
    /// σ in S/m, kept as given.
    using MethodTensorConstant::MethodTensorConstant;
    static void validateValue(FixedMatrix const& sigma);
};

class ComplexElectricConductivityMethodInsulating : public ComplexElectricConductivityPropertyTrait,
                                                    public SerializableObject {
public:
    static constexpr std::string_view factoryKey =
        "Electromagnetics.TimeHarmonicMaxwell.ComplexElectricConductivityMethodInsulating";
    ComplexElectricConductivityMethodInsulating();
    explicit ComplexElectricConductivityMethodInsulating(Properties const& properties);
    /// The zero tensor.
    std::shared_ptr<fem::MatrixCoefficient const> getMethod() const override;
    void load(Properties const&) override {}
    void save(Properties& properties) const override;
};

class ComplexElectricPermittivityMethodConstantTensor
    : public ComplexElectricPermittivityPropertyTrait,
      public ostrel::Common::MethodTensorConstant<ComplexElectricPermittivityMethodConstantTensor> {
public:
    static constexpr std::string_view factoryKey =
        "Electromagnetics.TimeHarmonicMaxwell.ComplexElectricPermittivityMethodConstantTensor";
    /// From the relative permittivity tensor: stores ε0·εr.
    explicit ComplexElectricPermittivityMethodConstantTensor(FixedMatrix const& relative);
    explicit ComplexElectricPermittivityMethodConstantTensor(Properties const& properties);
    static void validateValue(FixedMatrix const& epsilon);
};

class ComplexMagneticPermeabilityMethodConstantTensor
    : public ComplexMagneticPermeabilityPropertyTrait,
      public ostrel::Common::MethodTensorConstant<ComplexMagneticPermeabilityMethodConstantTensor> {
public:
    static constexpr std::string_view factoryKey =
        "Electromagnetics.TimeHarmonicMaxwell.ComplexMagneticPermeabilityMethodConstantTensor";
    /// From the relative permeability tensor: stores the reluctivity (μ0·μr)⁻¹.
    explicit ComplexMagneticPermeabilityMethodConstantTensor(FixedMatrix const& relative);
    explicit ComplexMagneticPermeabilityMethodConstantTensor(Properties const& properties);
    /// The stored reluctivity must be invertible as well.
    static void validateValue(FixedMatrix const& reluctivity);
    /// (μ0·M)⁻¹; a singular M is refused naming its determinant.
    static FixedMatrix reluctivityOf(FixedMatrix const& relative);
};

class ComplexElectricConductivityMethodLinearIsotropic
    : public ComplexElectricConductivityPropertyTrait,
      public ostrel::Common::MethodTensorIsotropic<ComplexElectricConductivityMethodLinearIsotropic> {
public:
    static constexpr std::string_view factoryKey =
        "Electromagnetics.TimeHarmonicMaxwell.ComplexElectricConductivityMethodLinearIsotropic";
    /// σ in S/m, kept as given.
    using MethodTensorIsotropic::MethodTensorIsotropic;
    static void validateValue(double sigma);
};

class ComplexElectricPermittivityMethodLinearIsotropic
    : public ComplexElectricPermittivityPropertyTrait,
      public ostrel::Common::MethodTensorIsotropic<ComplexElectricPermittivityMethodLinearIsotropic> {
public:
    static constexpr std::string_view factoryKey =
        "Electromagnetics.TimeHarmonicMaxwell.ComplexElectricPermittivityMethodLinearIsotropic";
    /// From the relative permittivity: stores εr·ε0.
    explicit ComplexElectricPermittivityMethodLinearIsotropic(double relative);
    explicit ComplexElectricPermittivityMethodLinearIsotropic(Properties const& properties);
    static void validateValue(double epsilon);
};

class ComplexMagneticPermeabilityMethodLinearIsotropic
    : public ComplexMagneticPermeabilityPropertyTrait,
      public ostrel::Common::MethodTensorIsotropic<ComplexMagneticPermeabilityMethodLinearIsotropic> {
public:
    static constexpr std::string_view factoryKey =
        "Electromagnetics.TimeHarmonicMaxwell.ComplexMagneticPermeabilityMethodLinearIsotropic";
    /// From the relative permeability: stores 1/(μr·μ0).
    explicit ComplexMagneticPermeabilityMethodLinearIsotropic(double relative);
    explicit ComplexMagneticPermeabilityMethodLinearIsotropic(Properties const& properties);
    static void validateValue(double reluctivity);
    /// 1/(μr·μ0); zero or a non-finite μr is refused.
    static double reluctivityOf(double relative);
};

} // namespace ostrel::Electromagnetics::TimeHarmonicMaxwell
