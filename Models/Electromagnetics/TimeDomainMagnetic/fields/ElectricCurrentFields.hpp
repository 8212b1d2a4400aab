#pragma once
// The electric side of the transient magnetic model:
//   σ (S/m, 3×3) by material, 0 where no material claims the attribute;
//   the eddy current density J_e: −σ ∂A/∂t on the materials with eddy currents (A), ∇×T (T-Ω);
//   the total current density J = J_e + Σ J_s, J_s the coils' source current densities registered
//   when the engine is built;
//   the normal current density J·n on a boundary element, J taken in the adjacent volume element at
//   the point that the face maps to (exact, no search).
#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Coefficients/CffVectorComponent.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/MagneticPotentialFields.hpp"

#include <vector>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

class CffElectricConductivity : public CffMatrixVariableTrait {
public:
    class CffEngine : public MagneticMaterialEngine<CffEngineValueType::Matrix> {
    public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
        /// Over the first transient magnetic model of the simulation; throws when there is none.
        CffEngine();
    };
    explicit CffElectricConductivity(TimeDomainMagneticModel const& model) : model(model) {}
    std::string_view getName() const override { return "Electric Conductivity"; }
    Dimension getDimension() const override { return {-3, -1, 3, 2, 0, 0}; }
    std::shared_ptr<fem::MatrixCoefficient const> getEngine() const override;

private:
    ModelReference model;
};

class CffEddyElectricCurrentDensity : public CffVectorVariableTrait {
public:
    class CffEngine : public ostrel::VectorEngine<CffEngine>, public ostrel::CoefficientOrderTrait {
    public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
        ~CffEngine() override;
        void evaluate(fem::Vector& J, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;
        int coefficientOrder() const override { return order; }

    private:
        std::unique_ptr<fem::VectorCoefficient> inner; // by the model's formulation when built
        int order = 1;
    };
    explicit CffEddyElectricCurrentDensity(TimeDomainMagneticModel const& model) : model(model) {}
    std::string_view getName() const override { return "Eddy Electric Current Density"; }
    bool isInternalOnly() const override { return true; }
    Dimension getDimension() const override { return {-2, 0, 0, 1, 0, 0}; }
    std::shared_ptr<fem::VectorCoefficient const> getEngine() const override;

private:
    ModelReference model;
};

class CffElectricCurrentDensity : public CffVectorVariableTrait {
public:
    class CffEngine : public ostrel::VectorEngine<CffEngine>, public ostrel::CoefficientOrderTrait {
    public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
        void evaluate(fem::Vector& J, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;
        /// The largest of the eddy and source orders, −1 when one is open.
        int coefficientOrder() const override;

    private:
        CffEddyElectricCurrentDensity::CffEngine eddy;
        std::vector<std::shared_ptr<fem::VectorCoefficient const>> sources;
    };
    explicit CffElectricCurrentDensity(TimeDomainMagneticModel const& model) : model(model) {}
    std::string_view getName() const override { return "Electric Current Density"; }
    Dimension getDimension() const override { return {-2, 0, 0, 1, 0, 0}; }
    std::shared_ptr<fem::VectorCoefficient const> getEngine() const override;

private:
    ModelReference model;
};

class CffElectricCurrentDensityNormal : public CffScalarVariableTrait {
public:
    /// On boundary elements only; the normal follows the boundary element's orientation.
    class CffEngine : public ostrel::ScalarEngine<CffEngine> {
    public:
        explicit CffEngine(TimeDomainMagneticModel const& model) : current(model) {}
        double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

    private:
        CffElectricCurrentDensity::CffEngine current;
        CffBoundaryNormal::CffEngine normal;
    };
    explicit CffElectricCurrentDensityNormal(TimeDomainMagneticModel const& model) : model(model) {}
    std::string_view getName() const override { return "Electric Current Density Normal"; }
    bool isInternalOnly() const override { return true; }
    Dimension getDimension() const override { return {-2, 0, 0, 1, 0, 0}; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override;

private:
    ModelReference model;
};

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
