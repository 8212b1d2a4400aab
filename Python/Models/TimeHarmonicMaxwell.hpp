#pragma once
// The submodule `electromagnetics.timeharmonicmaxwell` and the conversions of its material factory.
#include "Models/Electromagnetics/Common/ComplexPropertyTraits.hpp"

#include <pybind11/pybind11.h>

#include <memory>

namespace ostrel::Electromagnetics::TimeHarmonicMaxwell {

/// A Python int or float (bool and numpy float64 included) becomes the isotropic method, a FixedMatrix the
/// tensor method; anything else raises TypeError naming the property.
std::shared_ptr<Common::ComplexMagneticPermeabilityPropertyTrait>
to_permeability_method(pybind11::handle value);
std::shared_ptr<Common::ComplexElectricPermittivityPropertyTrait>
to_permittivity_method(pybind11::handle value);
std::shared_ptr<Common::ComplexElectricConductivityPropertyTrait>
to_conductivity_method(pybind11::handle value);

} // namespace ostrel::Electromagnetics::TimeHarmonicMaxwell

/// Fills the submodule: materials, conditions, then the model.
void register_Electromagnetics_TimeHarmonicMaxwell_Classes(pybind11::module_& electromagnetics,
                                                           pybind11::module_& submodule);
