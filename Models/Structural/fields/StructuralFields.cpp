/*
 * Provides the engines behind the displacement and stress outputs and the per-region material
 * values. The material engines are set up with a pointer to the getter that each material answers,
 * while the von Mises engine builds its own Cauchy stress engine and reduces the tensor to a
 * scalar at each point.
 */
#include "Models/Structural/fields/StructuralFields.hpp"

#include "Models/Structural/StructuralModel.hpp"
#include "Models/Structural/fields/CffStrainTensor.hpp"

#include <cmath>

namespace ostrel::Models::Structural {

CffDisplacement::CffEngine::CffEngine(StructuralModel const& model)
    : displacement(requireDisplacement(model, "Displacement")) {
    // The base class is given a raw pointer; the shared displacement member keeps the grid
    // function behind it alive.
    SetGridFunction(&displacement->getGridFunction());
}

std::shared_ptr<fem::VectorCoefficient const> CffDisplacement::getEngine() const {
    return std::make_shared<CffEngine>(*model);
}

CffCauchyStressTensor::CffEngine::CffEngine(StructuralModel const& model) {
    // Uses the variant that takes the model because the stress getter needs it as an argument,
    // unlike the two modulus getters.
    initialize_with_model(model, &StructuralMaterialTrait::getCauchyStressTensor, false);
}

CffYoungsModulus::CffEngine::CffEngine(StructuralModel const& model) {
    initialize(model, &StructuralMaterialTrait::getYoungsModulus, false);
}

CffPoissonsRatio::CffEngine::CffEngine(StructuralModel const& model) {
    initialize(model, &StructuralMaterialTrait::getPoissonsRatio, false);
}

// Averages the off-diagonal pairs, subtracts the mean stress, then takes √(1.5(d:d + 2·shear)).
// Uniaxial stress 100 gives deviators 66.67, -33.33, -33.33, a square sum of 6666.7 and a result
// of 100.
double vonMises(fem::DenseMatrix const& s) {
    double const s01 = (s(0, 1) + s(1, 0)) * 0.5;
    double const s02 = (s(0, 2) + s(2, 0)) * 0.5;
    double const s12 = (s(1, 2) + s(2, 1)) * 0.5;
    double const mean = ((s(0, 0) + s(1, 1)) + s(2, 2)) / 3.0;
    double const d0 = s(0, 0) - mean, d1 = s(1, 1) - mean, d2 = s(2, 2) - mean;
    double const deviatoric = std::fma(d2, d2, std::fma(d0, d0, d1 * d1));
    double const shear = std::fma(s12, s12, std::fma(s01, s01, s02 * s02));
    return std::sqrt(1.5 * std::fma(2.0, shear, deviatoric));
}

CffVonMisesStress::CffEngine::CffEngine(StructuralModel const& model)
    : stress(std::make_shared<CffCauchyStressTensor::CffEngine>(model)) {}

double CffVonMisesStress::CffEngine::evaluate(fem::ElementTransformation& T,
                                              fem::IntegrationPoint const& ip) const {
    fem::DenseMatrix sigma(3, 3);
    const_cast<fem::MatrixCoefficient&>(*stress).Eval(sigma, T, ip);
    return vonMises(sigma);
}

std::shared_ptr<fem::Coefficient const> CffVonMisesStress::getEngine() const {
    return std::make_shared<CffEngine>(*model);
}

} // namespace ostrel::Models::Structural
