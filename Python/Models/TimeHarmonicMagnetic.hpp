#pragma once
// The time-harmonic magnetic bindings, registered into `electromagnetics.timeharmonicmagnetic`: the
// materials with their property methods, the conditions, the solver and refinement settings and the
// model. The two conversions of loose script values into property methods are declared here for the
// areas registered later.
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticRefinement.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/MagneticPermeabilityMethodNonlinearIsotropic.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/MagneticPermeabilityMethodTemperatureTableSusceptibility.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/PropertyMethods.hpp"
#include "Python/BindingKit.hpp"
#include "Python/Models/AngularGrid.hpp"
#include "Python/NativeEnums.hpp"

#include <pybind11/pybind11.h>

#include <memory>

OSTREL_PY_NATIVE_ENUM(ostrel::Electromagnetics::TimeHarmonicMagnetic::RelaxationType, "RelaxationType")
OSTREL_PY_NATIVE_ENUM(ostrel::Electromagnetics::TimeHarmonicMagnetic::RefinementCriterion,
                      "RefinementCriterion")
OSTREL_PY_NATIVE_ENUM(ostrel::Electromagnetics::TimeHarmonicMagnetic::
                          MagneticPermeabilityMethodNonlinearIsotropic::AveragingMethod,
                      "AveragingMethod")

namespace ostrel::Electromagnetics::TimeHarmonicMagnetic {

/// None: μr = 1; a permeability method: that object; a Python int or float (bool too): a constant μr.
/// Anything else raises TypeError "Expected ComplexMagneticPermeabilityPropertyTrait | float | int | None".
std::shared_ptr<ComplexMagneticPermeabilityPropertyTrait>
to_magnetic_permeability_method(pybind11::handle value);

/// None: σ = 0; a conductivity method: that object; a Python int or float: a constant σ; a
/// LinearTemperatureCoefficient or a TemperatureTable: a new method holding a copy. Anything else raises
/// TypeError "Expected ComplexElectricConductivityPropertyTrait | float | int | (T,sigma) | None".
std::shared_ptr<ComplexElectricConductivityPropertyTrait>
to_electric_conductivity_method(pybind11::handle value);

} // namespace ostrel::Electromagnetics::TimeHarmonicMagnetic

/// Fills the submodule `timeharmonicmagnetic` of `electromagnetics` (made here, with the parent's
/// Formulation copied into it).
void register_Electromagnetics_TimeHarmonicMagnetic(pybind11::module_& electromagnetics);
