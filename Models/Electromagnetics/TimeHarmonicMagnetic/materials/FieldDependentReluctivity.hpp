#pragma once
// What the field-dependent permeability methods of the time-harmonic model share: the simulation's
// time-harmonic magnetic model their engines read, the peak flux density of its solution at a point, and
// the isotropic tensor ν·I of a scalar reluctivity engine.
#include "Fem/fem/coefficient.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/fields/TimeHarmonicMagneticFields.hpp"

#include <memory>
#include <string_view>

namespace ostrel::Electromagnetics::TimeHarmonicMagnetic {

/// The simulation's time-harmonic magnetic model: refused naming `requester` without a simulation, and
/// with the model manager's "ModelManager: No model of type …" without the model.
std::shared_ptr<TimeHarmonicMagneticModel> requireTimeHarmonicModel(std::string_view requester);

/// √(|B_x|² + |B_y|² + |B_z|²) of the model's complex flux density at the point (T).
double peakFluxDensity(CffMagneticFluxDensityAbs::CffEngine const& B, fem::ElementTransformation& T,
                       fem::IntegrationPoint const& ip);

/// ν·I of a reentrant scalar reluctivity engine.
std::shared_ptr<fem::MatrixCoefficient const>
isotropicReluctivity(std::shared_ptr<fem::Coefficient const> scalar);

} // namespace ostrel::Electromagnetics::TimeHarmonicMagnetic
