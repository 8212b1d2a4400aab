#pragma once
// The E-J power law of a superconductor, E = Ec·(J/Jc)^n, as the conductivity method of the transient
// magnetic model. The electric field is ∂A/∂t of the model's vector potential; its length is smoothed to
// s = √(|E|² + ε²), ε = 10⁻³·Ec, so that the law stays bounded at E = 0:
//
//   σ(s)   = 1 / (ρc·(s/Ec)^p + 10⁻²⁰),   ρc = Ec/Jc, p = (n − 1)/n
//   dJ/dE  = σ·I + b·E Eᵀ,                b = −p·σ²/(Ec·Jc)·(Ec/s)^q, q = (n + 1)/n
//
// getMethod hands out σ·I (secant), getJacobianMethod the consistent tangent dJ/dE. Ec, Jc and n must be
// finite and positive; others are refused when given or restored, naming the parameter. Saved as
// "ClassName", "Ec", "Jc", "n".
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ElectricConductivityMethods.hpp"

#include <memory>
#include <string_view>
#include <utility>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

class ElectricConductivityMethodSuperConductorPowerLaw : public ElectricConductivityMethodTrait,
                                                         public SerializableObject {
public:
    static constexpr std::string_view factoryKey = "ElectricConductivityMethodSuperConductorPowerLaw";

    ElectricConductivityMethodSuperConductorPowerLaw(double Ec, double Jc, double n);
    /// Reads "Ec", "Jc" and "n", in that order.
    explicit ElectricConductivityMethodSuperConductorPowerLaw(Properties const& properties);

    /// σ(s)·I at ∂A/∂t of the model (always the matrix alternative).
    ostrel::Common::MethodCoefficient getMethod(TimeDomainMagneticModel const& model) const override;
    /// dJ/dE at ∂A/∂t of the model.
    std::shared_ptr<fem::MatrixCoefficient const>
    getJacobianMethod(TimeDomainMagneticModel const& model) const override;
    int coefficientOrder() const override { return 1; }
    bool isFieldDependent() const override { return true; }

    /// σ·I and dJ/dE of the law on any 3-vector engine standing for the electric field.
    std::shared_ptr<fem::MatrixCoefficient const>
    secantOf(std::shared_ptr<fem::VectorCoefficient const> field) const;
    std::shared_ptr<fem::MatrixCoefficient const>
    tangentOf(std::shared_ptr<fem::VectorCoefficient const> field) const;
    /// dJ/dE − σ·I = b·E Eᵀ on such an engine, with one evaluation of the field per point.
    std::shared_ptr<fem::MatrixCoefficient const>
    tangentCorrectionOf(std::shared_ptr<fem::VectorCoefficient const> field) const;
    /// dJ/dE − σ·I at ∂A/∂t of the model.
    std::shared_ptr<fem::MatrixCoefficient const>
    getJacobianCorrection(TimeDomainMagneticModel const& model) const;

    using MatrixPair = std::pair<std::shared_ptr<fem::MatrixCoefficient const>,
                                 std::shared_ptr<fem::MatrixCoefficient const>>;
    /// c·σ·I and c·(dJ/dE − σ·I) at ∂A/∂t of the model, the same numbers as the engines above times c.
    /// The pair shares the law's evaluation: on a whole element (MatrixBatchEngine) ∂A/∂t, σ and the slope
    /// term are computed once per point and kept for the element a thread evaluated last, so the second
    /// engine of the pair reads them (checked against the element's geometry and potentials, never stale).
    MatrixPair scaledSecantAndCorrection(TimeDomainMagneticModel const& model, double c) const;

    double getEc() const { return Ec; }
    double getJc() const { return Jc; }
    double getN() const { return n; }

    /// Reads and checks all three before taking any.
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

private:
    double Ec = 0.0;
    double Jc = 0.0;
    double n = 0.0;
};

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
