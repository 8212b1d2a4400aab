#pragma once
// The Python-side value of a far-field pattern: the polar and azimuthal sweeps and a numpy array of
// the values, complex128 of shape (polar, azimuthal, 3) for the electric field or float64 of shape
// (polar, azimuthal) for a scalar pattern. Copies share the array object. Made by the far-field
// sensor bindings, never from a script.
#include "Models/Electromagnetics/Common/Formulation.hpp"

#include <pybind11/pybind11.h>

#include <vector>

// Sources that name the magnetic formulation include this header.
OSTREL_PY_NATIVE_ENUM(ostrel::Electromagnetics::Common::Formulation, "Formulation")

namespace ostrel::Electromagnetics::Common {

struct PyAngularGrid {
    std::vector<double> polarAngles;
    std::vector<double> azimuthalAngles;
    pybind11::object values;
};

/// Binds PyAngularGrid as the class "AngularGrid" of the module: no constructor from Python.
void register_AngularGrid(pybind11::module_& module);

} // namespace ostrel::Electromagnetics::Common
