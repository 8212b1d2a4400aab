#pragma once
// The thermal bindings' conversions of script values into the material's property methods.
#include "Models/Thermal/materials/ThermalPropertyMethods.hpp"

#include <pybind11/pybind11.h>

#include <memory>

namespace ostrel::Models::Thermal {
/// A conductivity method, a number (constant), a LinearTemperatureCoefficient or a TemperatureTable.
std::shared_ptr<ThermalConductivityMethodTrait> to_thermal_conductivity_method(pybind11::handle value);
/// A heat-capacity method, a LinearTemperatureCoefficient, a TemperatureTable or a number.
std::shared_ptr<SpecificHeatCapacityMethodTrait> to_specific_heat_capacity_method(pybind11::handle value);
/// A density method or a number.
std::shared_ptr<DensityMethodTrait> to_density_method(pybind11::handle value);
} // namespace ostrel::Models::Thermal
