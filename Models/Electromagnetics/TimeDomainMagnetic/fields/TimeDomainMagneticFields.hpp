#pragma once
// The output fields of the transient magnetic model, by name (published in both formulations):
// "Magnetic Flux Density", "Magnetic Field", "Electric Conductivity", "Magnetic Energy Density",
// "Relative Magnetic Permeability", "Remanence Flux Density", "Electric Current Density" and
// "Ohmic Heating", and in the A formulation "Time Step Energy Loss"; the model's other fields are internal
// and their engines are built directly.
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/ElectricCurrentFields.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/MagneticFluxFields.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/MagneticMaterialFields.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/MagneticPotentialFields.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/MagneticPowerFields.hpp"
