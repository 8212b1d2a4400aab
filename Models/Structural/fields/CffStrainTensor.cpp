/*
 * Computes the small strain at a point from the gradient of the model's displacement. Each engine
 * takes a share of the displacement when it is built, so evaluation does not go back to the model.
 * The stress engine of the linear elastic material embeds this engine and calls its evaluate
 * directly.
 */
#include "Models/Structural/fields/CffStrainTensor.hpp"

#include "Base/Types/FixedMatrix.hpp"
#include "Models/Structural/StructuralModel.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace ostrel::Models::Structural {

// The user argument names the requesting field in the error message.
std::shared_ptr<GfDisplacement const> requireDisplacement(StructuralModel const& model,
                                                          std::string_view user) {
    auto displacement = model.getDisplacement();
    if (!displacement)
        throw std::runtime_error(
            fmt::format("{}: the structural model is not initialised yet; its displacement "
                        "exists once the simulation has been initialised.",
                        user));
    return displacement;
}

CffStrainTensor::CffEngine::CffEngine(StructuralModel const& model)
    : MatrixEngine(3, 3), displacement(requireDisplacement(model, "Strain Tensor")) {}

void CffStrainTensor::CffEngine::evaluate(fem::DenseMatrix& K, fem::ElementTransformation& T,
                                          fem::IntegrationPoint const&) const {
    fem::DenseMatrix G;
    // The gradient is taken at the point T is currently set to; the integration point argument is
    // unused, so T must be positioned beforehand.
    displacement->getGridFunction().GetVectorGradient(T, G);
    if (G.Height() != 3 || G.Width() != 3)
        throw std::runtime_error(
            fmt::format("Strain Tensor: the displacement gradient is {}×{}; expected 3×3 "
                        "(three components on a three-dimensional mesh).",
                        G.Height(), G.Width()));
    FixedMatrix e;
    for (int i = 0; i < 3; ++i)
        e(i, i) = G(i, i);
    // Both entries get one computed value, so symmetry holds to the last bit: gradients 0.02 and 0
    // give 0.01 in each.
    e(0, 1) = e(1, 0) = (G(0, 1) + G(1, 0)) * 0.5;
    e(0, 2) = e(2, 0) = (G(0, 2) + G(2, 0)) * 0.5;
    e(1, 2) = e(2, 1) = (G(1, 2) + G(2, 1)) * 0.5;
    K.SetSize(3, 3);
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i)
            K(i, j) = e(i, j);
}

std::shared_ptr<fem::MatrixCoefficient const> CffStrainTensor::getEngine() const {
    return std::make_shared<CffEngine>(*model);
}

} // namespace ostrel::Models::Structural
