#pragma once
// The electrostatics model's output fields, published as coefficient functions:
//   "Electric Potential" φ, "Electric Field" E = −∇φ, "Electric Displacement Field" D = εE,
//   "Electric Energy Density" ½ E·D, "Electrostatics Model Order" (the element's polynomial order) and
//   "Electric Permittivity" ε (by element attribute, from the model's materials).
// Each field holds a reference to its model; its engine reads the model's potential, space and materials
// when it is made, and is reentrant. Vector fields have three components; on a 2-D mesh the third is 0.
// The engines of φ, E, D and ½ E·D state their polynomial order over an element where it is exact
// (straight-sided simplices, permittivities of known order: ∇φ of order p − 1, a product the sum of its
// factors' orders) and −1 elsewhere, so that reports integrate them with a rule of that order.
#include "Core/Coefficients/CffMaterialEngine.hpp"
#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"

namespace ostrel::Electromagnetics::Electrostatics {

class ElectrostaticsModel;

class CffElectricPotential : public CffScalarVariableTrait {
public:
    class CffEngine : public ostrel::FastGridFunctionCoefficient, public ostrel::CoefficientOrderTrait {
    public:
        /// Refused before the model is initialised.
        explicit CffEngine(ElectrostaticsModel const& model);
        int coefficientOrder() const override { return order; }

    private:
        int order; // of φ over an element, −1 when not exact
    };
    explicit CffElectricPotential(ElectrostaticsModel const& model) : model(model) {}
    std::string_view getName() const override { return "Electric Potential"; }
    Dimension getDimension() const override { return {2, 1, -3, -1, 0, 0}; }
    FieldSupport getFieldSupport() const override;
    std::shared_ptr<fem::Coefficient const> getEngine() const override;

private:
    ElectrostaticsModel const& model; // the model owns this field through the coefficient manager
};

class CffElectricField : public CffVectorVariableTrait {
public:
    class CffEngine : public ostrel::VectorEngine<CffEngine>,
                      public ostrel::VectorBatchEngine,
                      public ostrel::CoefficientOrderTrait {
    public:
        explicit CffEngine(ElectrostaticsModel const& model);
        void evaluate(fem::Vector& E, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;
        bool evaluateAt(ostrel::ElementPoints const& points, double* values) const override;
        int coefficientOrder() const override { return order; }

    private:
        mutable ostrel::FastGradientGridFunctionCoefficient gradient; // reentrant
        int dimension;
        int order; // of ∇φ over an element, −1 when not exact
    };
    explicit CffElectricField(ElectrostaticsModel const& model) : model(model) {}
    std::string_view getName() const override { return "Electric Field"; }
    Dimension getDimension() const override { return {1, 1, -3, -1, 0, 0}; }
    std::shared_ptr<fem::VectorCoefficient const> getEngine() const override;

private:
    ElectrostaticsModel const& model;
};

class CffElectricPermittivity : public CffScalarVariableTrait {
public:
    /// ε of the material covering the element's attribute; the first material's for attributes no
    /// material lists. A model without materials is refused.
    class CffEngine : public CffMaterialEngine<CffEngineValueType::Scalar> {
    public:
        explicit CffEngine(ElectrostaticsModel const& model);
    };
    explicit CffElectricPermittivity(ElectrostaticsModel const& model) : model(model) {}
    std::string_view getName() const override { return "Electric Permittivity"; }
    Dimension getDimension() const override { return {-3, -1, 4, 2, 0, 0}; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override;

private:
    ElectrostaticsModel const& model;
};

class CffElectricDisplacementField : public CffVectorVariableTrait {
public:
    class CffEngine : public ostrel::VectorEngine<CffEngine>,
                      public ostrel::VectorBatchEngine,
                      public ostrel::CoefficientOrderTrait {
    public:
        explicit CffEngine(ElectrostaticsModel const& model);
        void evaluate(fem::Vector& D, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;
        bool evaluateAt(ostrel::ElementPoints const& points, double* values) const override;
        int coefficientOrder() const override { return order; }

    private:
        CffElectricField::CffEngine field;
        CffElectricPermittivity::CffEngine permittivity;
        int order; // of ε E
    };
    explicit CffElectricDisplacementField(ElectrostaticsModel const& model) : model(model) {}
    std::string_view getName() const override { return "Electric Displacement Field"; }
    Dimension getDimension() const override { return {-2, 0, 1, 1, 0, 0}; }
    std::shared_ptr<fem::VectorCoefficient const> getEngine() const override;

private:
    ElectrostaticsModel const& model;
};

class CffElectricEnergyDensity : public CffScalarVariableTrait {
public:
    class CffEngine : public ostrel::ScalarEngine<CffEngine>,
                      public ostrel::ScalarBatchEngine,
                      public ostrel::CoefficientOrderTrait {
    public:
        explicit CffEngine(ElectrostaticsModel const& model);
        double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;
        bool evaluateAt(ostrel::ElementPoints const& points, double* values) const override;
        int coefficientOrder() const override { return order; }

    private:
        CffElectricField::CffEngine field;
        CffElectricPermittivity::CffEngine permittivity;
        int order; // of ½ ε E·E
    };
    explicit CffElectricEnergyDensity(ElectrostaticsModel const& model) : model(model) {}
    std::string_view getName() const override { return "Electric Energy Density"; }
    /// J/m³.
    Dimension getDimension() const override { return {-1, 1, -2, 0, 0, 0}; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override;

private:
    ElectrostaticsModel const& model;
};

class CffElementOrder : public CffScalarVariableTrait {
public:
    class CffEngine : public ostrel::ScalarEngine<CffEngine> {
    public:
        explicit CffEngine(ElectrostaticsModel const& model);
        double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

    private:
        fem::FiniteElementSpace const& space; // the model's; lives as long as the model
    };
    explicit CffElementOrder(ElectrostaticsModel const& model) : model(model) {}
    std::string_view getName() const override { return "Electrostatics Model Order"; }
    FieldSupport getFieldSupport() const override { return FieldSupport::Cell; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override;

private:
    ElectrostaticsModel const& model;
};

} // namespace ostrel::Electromagnetics::Electrostatics
