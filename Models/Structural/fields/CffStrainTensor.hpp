#pragma once
// "Strain Tensor": the small-strain tensor ε = ½(∇u + ∇uᵀ) of the structural model's displacement, a
// 3×3 matrix, exactly symmetric. Its engine is what the materials' stress engines rest on.
#include "Core/Coefficients/CffTraits.hpp"
#include "Models/Structural/StructuralTraits.hpp"

#include <memory>
#include <string_view>

namespace ostrel::Models::Structural {

class CffStrainTensor : public CffMatrixVariableTrait {
public:
    class CffEngine : public ostrel::MatrixEngine<CffEngine> {
    public:
        /// Shares the model's current displacement (and its space); refused before the model is
        /// initialised.
        explicit CffEngine(StructuralModel const& model);
        void evaluate(fem::DenseMatrix& K, fem::ElementTransformation& T,
                      fem::IntegrationPoint const& ip) const;

    private:
        std::shared_ptr<GfDisplacement const> displacement;
    };

    /// The model must outlive the function.
    explicit CffStrainTensor(StructuralModel const& model) : model(&model) {}
    std::string_view getName() const override { return "Strain Tensor"; }
    std::shared_ptr<fem::MatrixCoefficient const> getEngine() const override;

private:
    StructuralModel const* model; // not owned
};

/// Refused before the model is initialised: the displacement and its space exist from then on.
std::shared_ptr<GfDisplacement const> requireDisplacement(StructuralModel const& model,
                                                          std::string_view user);

} // namespace ostrel::Models::Structural
