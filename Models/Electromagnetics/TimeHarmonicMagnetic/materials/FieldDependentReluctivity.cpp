/*
 * Gives reluctivity engines that depend on the solution their common steps: finding the
 * simulation's model, reducing its flux density at a point to one amplitude, and turning the
 * resulting scalar into a matrix coefficient.
 */
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/FieldDependentReluctivity.hpp"

#include "Base/Methods/PropertyMethods.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace ostrel::Electromagnetics::TimeHarmonicMagnetic {

std::shared_ptr<TimeHarmonicMagneticModel> requireTimeHarmonicModel(std::string_view requester) {
    // The null-returning query lets a missing simulation be reported under the requester's name.
    Simulation* simulation = Simulation::currentOrNull();
    if (!simulation)
        throw std::runtime_error(fmt::format("{}: the reluctivity needs a simulation with a time-harmonic "
                                             "magnetic model, and no simulation exists.",
                                             requester));
    return simulation->getModelManager()->has<TimeHarmonicMagneticModel>(true);
}

double peakFluxDensity(CffMagneticFluxDensityAbs::CffEngine const& B, fem::ElementTransformation& T,
                       fem::IntegrationPoint const& ip) {
    // The vector wraps this stack array, so evaluate writes straight into it and no heap
    // allocation is needed per integration point. Component moduli 3, 4 and 0 give 5.
    double values[3];
    fem::Vector modulus(values, 3);
    B.evaluate(modulus, T, ip);
    return std::sqrt(values[0] * values[0] + values[1] * values[1] + values[2] * values[2]);
}

std::shared_ptr<fem::MatrixCoefficient const>
isotropicReluctivity(std::shared_ptr<fem::Coefficient const> scalar) {
    return std::make_shared<CffMatrixFromScalar::CffEngine const>(std::move(scalar), false);
}

} // namespace ostrel::Electromagnetics::TimeHarmonicMagnetic
