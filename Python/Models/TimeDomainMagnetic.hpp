#pragma once
// The time-domain magnetic bindings, registered into `electromagnetics.timedomainmagnetic`: the
// model with its solver, line search and refinement, its materials with their property methods,
// its conditions and its force and torque reports. The enumerations of the area and the three
// conversions of loose script values into property methods are declared here, so that areas
// registered later (the magnetic modules) convert exactly as this one does.
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MatchingInterfaceCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ElectricConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagneticPermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagnetizationPropertyMethods.hpp"
#include "Numerics/Math/LineSearch.hpp"
#include "Python/Models/AngularGrid.hpp"

#include <pybind11/pybind11.h>

#include <memory>

OSTREL_PY_NATIVE_ENUM(ostrel::Nonlinear::LineSearch::Strategy, "LineSearchStrategy")
OSTREL_PY_NATIVE_ENUM(ostrel::Electromagnetics::TimeDomainMagnetic::PreconditionerCaching,
                      "PreconditionerCaching")
OSTREL_PY_NATIVE_ENUM(ostrel::Electromagnetics::TimeDomainMagnetic::InterfaceSymmetry, "InterfaceSymmetry")

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

/// None: non-magnetic; a permeability method: that object; a pair of number sequences (H, B): a
/// B-H curve; a real number other than bool (numpy's included): a relative permeability.
/// Anything else raises TypeError.
std::shared_ptr<MagneticPermeabilityMethodTrait> to_magnetic_permeability_method(pybind11::handle value);

/// None: insulating; a conductivity method: that object; a real number other than bool: a constant
/// conductivity; a LinearTemperatureCoefficient, a TemperatureTable or a FixedMatrix: a new method
/// holding a copy. Anything else raises TypeError.
std::shared_ptr<ElectricConductivityMethodTrait> to_electric_conductivity_method(pybind11::handle value);

/// None: no remanence; a magnetisation method: that object; a sequence of three numbers: a constant
/// remanent flux density. Anything else raises TypeError.
std::shared_ptr<MagnetizationPropertyTrait> to_magnetization_method(pybind11::handle value);

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic

/// Fills the submodule `timedomainmagnetic` of `electromagnetics` (made here, with the parent's
/// Formulation copied into it).
void register_Electromagnetics_TimeDomainMagnetic(pybind11::module_& electromagnetics);
