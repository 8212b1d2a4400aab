#pragma once
// The electrostatics bindings, registered into the submodule `electromagnetics.electrostatics`.
#include "Models/Electromagnetics/Electrostatics/materials/ElectrostaticMaterial.hpp"

#include <pybind11/pybind11.h>

#include <memory>

namespace ostrel::Electromagnetics::Electrostatics {
/// None: vacuum (εr 1); a permittivity method: that object; a float or an int (bool included): a
/// relative constant. Anything else raises TypeError.
std::shared_ptr<ElectricPermittivityMethodTrait> to_electric_permittivity_method(pybind11::handle value);
} // namespace ostrel::Electromagnetics::Electrostatics

void register_Electromagnetics_Electrostatics_Classes(pybind11::module_& electrostatics);
