#pragma once
// The transient magnetic model's material fields, by element attribute from its materials:
//   μ (H/m) and ν (m/H) as 3×3 matrices, NaN where no material claims the attribute;
//   "Relative Magnetic Permeability" μr = 1/(μ0 · mean diagonal of ν);
//   "Remanence Flux Density" Br (T), 0 where no material claims the attribute;
//   the remanent magnetisation ν·Br (A/m), the source of a magnet's forms;
//   the regularisation coefficient κ = 10⁻⁵ · mean diagonal of ν of each general material (0 elsewhere
//   and when the model adds no regularisation), and its current density −κA (A formulation).
#include "Core/Coefficients/CffTraits.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/MagneticFieldsCommon.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/MagneticPotentialFields.hpp"

#include <unordered_map>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

class CffMagneticPermeability {
public:
    class CffEngine : public MagneticMaterialEngine<CffEngineValueType::Matrix> {
    public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
    };
};

class CffMagneticReluctivity {
public:
    class CffEngine : public MagneticMaterialEngine<CffEngineValueType::Matrix> {
    public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
    };
};

class CffRelativeMagneticPermeability : public CffScalarVariableTrait {
public:
    class CffEngine : public ostrel::ScalarEngine<CffEngine> {
    public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
        /// Zero outside the model's region, where no material of the model lies.
        double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

    private:
        CffMagneticReluctivity::CffEngine reluctivity;
        ModelRegion region;
    };
    explicit CffRelativeMagneticPermeability(TimeDomainMagneticModel const& model) : model(model) {}
    std::string_view getName() const override { return "Relative Magnetic Permeability"; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override;

private:
    ModelReference model;
};

class CffRemanenceFluxDensity : public CffVectorVariableTrait {
public:
    class CffEngine : public MagneticMaterialEngine<CffEngineValueType::Vector> {
    public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
    };
    explicit CffRemanenceFluxDensity(TimeDomainMagneticModel const& model) : model(model) {}
    std::string_view getName() const override { return "Remanence Flux Density"; }
    Dimension getDimension() const override { return {0, 1, -2, -1, 0, 0}; }
    std::shared_ptr<fem::VectorCoefficient const> getEngine() const override;

private:
    ModelReference model;
};

/// ν·Br of the element's material.
class CffRemanentMagnetization {
public:
    class CffEngine : public ostrel::VectorEngine<CffEngine> {
    public:
        explicit CffEngine(TimeDomainMagneticModel const& model)
            : VectorEngine(3), reluctivity(model), remanence(model) {}
        void evaluate(fem::Vector& M, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

    private:
        CffMagneticReluctivity::CffEngine reluctivity;
        CffRemanenceFluxDensity::CffEngine remanence;
    };
};

class CffRegularizationCoefficient : public CffScalarVariableTrait {
public:
    class CffEngine : public ostrel::ScalarEngine<CffEngine>, public ostrel::CoefficientOrderTrait {
    public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
        double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;
        int coefficientOrder() const override;

    private:
        std::unordered_map<int, std::shared_ptr<fem::Coefficient const>> byAttribute;
    };
    explicit CffRegularizationCoefficient(TimeDomainMagneticModel const& model) : model(model) {}
    std::string_view getName() const override { return "Regularization Coefficient"; }
    bool isInternalOnly() const override { return true; }
    Dimension getDimension() const override { return {-3, -1, 2, 2, 0, 0}; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override;

private:
    ModelReference model;
};

class CffRegularizationElectricCurrentDensity : public CffVectorVariableTrait {
public:
    /// −κA; its order is κ's plus A's.
    class CffEngine : public ostrel::VectorEngine<CffEngine>, public ostrel::CoefficientOrderTrait {
    public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
        void evaluate(fem::Vector& J, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;
        int coefficientOrder() const override { return order; }

    private:
        CffMagneticVectorPotential::CffEngine potential;
        CffRegularizationCoefficient::CffEngine coefficient;
        int order;
    };
    explicit CffRegularizationElectricCurrentDensity(TimeDomainMagneticModel const& model) : model(model) {}
    std::string_view getName() const override { return "Regularization Electric Current Density"; }
    bool isInternalOnly() const override { return true; }
    Dimension getDimension() const override { return {-2, 0, 0, 1, 0, 0}; }
    std::shared_ptr<fem::VectorCoefficient const> getEngine() const override;

private:
    ModelReference model;
};

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
