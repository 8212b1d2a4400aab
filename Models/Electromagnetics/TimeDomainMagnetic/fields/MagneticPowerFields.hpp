#pragma once
// Mechanical and energy outputs of the transient magnetic model:
//   the Lorentz force density f = J × B (N/m³);
//   the Maxwell stress T = B ⊗ H − ½(B·H) I (Pa; rows follow B, columns H), from which the force and
//   torque reports take the forces on bodies;
//   the field power J·∂A/∂t (W/m³; A formulation only);
//   the stored magnetic energy density of the element's material (J/m³; 0 where none claims it);
//   the Ohmic heating: J·(σ + 10⁻³ I)⁻¹J where the mean diagonal of σ is at least 10⁻³ S/m, plus the
//   heat materials declare on their attributes and the heat other models declare for this model (W/m³).
#include "Core/Coefficients/CffTraits.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/ElectricCurrentFields.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/MagneticFluxFields.hpp"

#include <unordered_map>
#include <vector>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

/// f = J × B at a point.
void lorentz_force_density(double const J[3], double const B[3], double f[3]);
/// T = B ⊗ H − ½(B·H) I into a 3×3 matrix.
void maxwell_stress(double const B[3], double const H[3], fem::DenseMatrix& T);

class CffLorentzForceDensity : public CffVectorVariableTrait {
public:
    class CffEngine : public ostrel::VectorEngine<CffEngine> {
    public:
        explicit CffEngine(TimeDomainMagneticModel const& model)
            : VectorEngine(3), current(model), flux(model) {}
        void evaluate(fem::Vector& f, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

    private:
        CffElectricCurrentDensity::CffEngine current;
        CffMagneticFluxDensity::CffEngine flux;
    };
    explicit CffLorentzForceDensity(TimeDomainMagneticModel const& model) : model(model) {}
    std::string_view getName() const override { return "Lorentz Force Density"; }
    bool isInternalOnly() const override { return true; }
    Dimension getDimension() const override { return {-2, 1, -2, 0, 0, 0}; }
    std::shared_ptr<fem::VectorCoefficient const> getEngine() const override;

private:
    ModelReference model;
};

class CffElectromechanicalStressTensor : public CffMatrixVariableTrait {
public:
    class CffEngine : public ostrel::MatrixEngine<CffEngine> {
    public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
        /// Writes into the caller's 3×3 matrix.
        void evaluate(fem::DenseMatrix& K, fem::ElementTransformation& T,
                      fem::IntegrationPoint const& ip) const;

    private:
        std::shared_ptr<CffMagneticFluxDensity::CffEngine const> flux;
        std::shared_ptr<CffMagneticField::CffEngine const> field;
    };
    explicit CffElectromechanicalStressTensor(TimeDomainMagneticModel const& model) : model(model) {}
    std::string_view getName() const override { return "Electromechanical Stress"; }
    Dimension getDimension() const override { return {-1, 1, -2, 0, 0, 0}; }
    std::shared_ptr<fem::MatrixCoefficient const> getEngine() const override;

private:
    ModelReference model;
};

class CffFieldPower : public CffScalarVariableTrait {
public:
    /// Refused for a T-Ω model, which holds no vector potential.
    class CffEngine : public ostrel::ScalarEngine<CffEngine> {
    public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
        double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

    private:
        CffElectricCurrentDensity::CffEngine current;
        CffMagneticVectorPotentialTimeDerivative::CffEngine rate;
    };
    explicit CffFieldPower(TimeDomainMagneticModel const& model) : model(model) {}
    std::string_view getName() const override { return "Field Power"; }
    bool isInternalOnly() const override { return true; }
    Dimension getDimension() const override { return {-1, 1, -3, 0, 0, 0}; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override;

private:
    ModelReference model;
};

class CffMagneticEnergyDensity : public CffScalarVariableTrait {
public:
    class CffEngine : public MagneticMaterialEngine<CffEngineValueType::Scalar> {
    public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
    };
    explicit CffMagneticEnergyDensity(TimeDomainMagneticModel const& model) : model(model) {}
    std::string_view getName() const override { return "Magnetic Energy Density"; }
    Dimension getDimension() const override { return {-1, 1, -2, 0, 0, 0}; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override;

private:
    ModelReference model;
};

/// The energy density the last backward-Euler step lost beside the change of the stored energy,
/// H(B)·(B − B_old) − (w(B) − w(B_old)) of each material's law (½ ΔB·ν ΔB of a linear one), J/m³: over a
/// run, what the sources deliver is the heat, the change of the stored energy and the sum of these losses.
/// A formulation only; a material whose law offers none is refused by name.
class CffTimeStepEnergyLoss : public CffScalarVariableTrait {
public:
    class CffEngine : public MagneticMaterialEngine<CffEngineValueType::Scalar> {
    public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
    };
    explicit CffTimeStepEnergyLoss(TimeDomainMagneticModel const& model) : model(model) {}
    std::string_view getName() const override { return "Time Step Energy Loss"; }
    Dimension getDimension() const override { return {-1, 1, -2, 0, 0, 0}; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override;

private:
    ModelReference model;
};

class CffOhmicHeating : public CffScalarVariableTrait {
public:
    class CffEngine : public ostrel::ScalarEngine<CffEngine>, public ostrel::CoefficientOrderTrait {
    public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
        double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;
        int coefficientOrder() const override;

    private:
        CffElectricCurrentDensity::CffEngine current;
        CffElectricConductivity::CffEngine conductivity;
        std::unordered_map<int, std::shared_ptr<fem::Coefficient const>> materialHeat;
        std::vector<std::shared_ptr<fem::Coefficient const>> modelHeat;
    };
    explicit CffOhmicHeating(TimeDomainMagneticModel const& model) : model(model) {}
    std::string_view getName() const override { return "Ohmic Heating"; }
    Dimension getDimension() const override { return {-1, 1, -3, 0, 0, 0}; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override;

private:
    ModelReference model;
};

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
