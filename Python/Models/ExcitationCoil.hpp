#pragma once
// Excitation coil bindings: the classes of the submodule `electromagnetics.coil`.
#include "Models/Electromagnetics/ExcitationCoil/CoilType.hpp"
#include "Python/NativeEnums.hpp"

#include <pybind11/pybind11.h>

OSTREL_PY_NATIVE_ENUM(ostrel::Electromagnetics::ExcitationCoil::CoilTypeSolid::DriveMethod, "DriveMethod")

void register_Electromagnetics_ExcitationCoil_Classes(pybind11::module_& coil);
/// The coil reports; the last step of the coil submodule.
void register_Electromagnetics_ExcitationCoil_Reports(pybind11::module_& coil);
