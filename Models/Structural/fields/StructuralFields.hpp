#pragma once
// The structural model's output fields and its per-region material engines. "Displacement" is the
// displacement vector u; "Von Mises Stress" is √(3/2 s:s) of the deviatoric part s of the (symmetric
// part of the) Cauchy stress, which is evaluated region by region: at each point the material owning
// the element's attribute answers, the first material where none does.
#include "Core/Coefficients/CffMaterialEngine.hpp"
#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Models/Structural/StructuralTraits.hpp"

#include <memory>
#include <string_view>

namespace ostrel::Models::Structural {

class CffDisplacement : public CffVectorVariableTrait {
public:
    class CffEngine : public ostrel::FastVectorGridFunctionCoefficient {
    public:
        /// Shares the model's current displacement (and its space); refused before initialisation.
        explicit CffEngine(StructuralModel const& model);

    private:
        std::shared_ptr<GfDisplacement const> displacement;
    };

    /// The model must outlive the function.
    explicit CffDisplacement(StructuralModel const& model) : model(&model) {}
    std::string_view getName() const override { return "Displacement"; }
    std::shared_ptr<fem::VectorCoefficient const> getEngine() const override;

private:
    StructuralModel const* model; // not owned
};

/// The Cauchy stress of each material, by attribute.
struct CffCauchyStressTensor {
    class CffEngine : public CffMaterialEngine<CffEngineValueType::Matrix> {
    public:
        explicit CffEngine(StructuralModel const& model);
    };
};

/// Young's modulus of each material, by attribute.
struct CffYoungsModulus {
    class CffEngine : public CffMaterialEngine<CffEngineValueType::Scalar> {
    public:
        explicit CffEngine(StructuralModel const& model);
    };
};

/// Poisson's ratio of each material, by attribute.
struct CffPoissonsRatio {
    class CffEngine : public CffMaterialEngine<CffEngineValueType::Scalar> {
    public:
        explicit CffEngine(StructuralModel const& model);
    };
};

/// The three-dimensional von Mises stress of a 3×3 stress (its symmetric part).
double vonMises(fem::DenseMatrix const& sigma);

class CffVonMisesStress : public CffScalarVariableTrait {
public:
    class CffEngine : public ostrel::ScalarEngine<CffEngine> {
    public:
        explicit CffEngine(StructuralModel const& model);
        double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

    private:
        std::shared_ptr<fem::MatrixCoefficient const> stress;
    };

    /// The model must outlive the function.
    explicit CffVonMisesStress(StructuralModel const& model) : model(&model) {}
    std::string_view getName() const override { return "Von Mises Stress"; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override;

private:
    StructuralModel const* model; // not owned
};

} // namespace ostrel::Models::Structural
