#pragma once
// The Python-side value of a far-field pattern: the polar and azimuthal sweeps and a numpy array of
// the values, complex128 of shape (polar, azimuthal, 3) for the electric field or float64 of shape
// (polar, azimuthal) for a scalar pattern. Copies share the array object. Made by the far-field
// sensor bindings, never from a script.
#include "Models/Electromagnetics/Common/AngularGrid.hpp"
#include "Python/BindingKit.hpp"
#include "Models/Electromagnetics/Common/Formulation.hpp"

#include <pybind11/pybind11.h>

#include <complex>
#include <cstddef>
#include <utility>
#include <vector>

// Sources that name the magnetic formulation include this header.
OSTREL_PY_NATIVE_ENUM(ostrel::Electromagnetics::Common::Formulation, "Formulation")

namespace ostrel::Electromagnetics::Common {

struct PyAngularGrid {
    std::vector<double> polarAngles;
    std::vector<double> azimuthalAngles;
    pybind11::object values;
};

/// The grid's angles and a float64 array of shape (polar, azimuthal) holding a copy of its values,
/// polar index slowest. The array owns its buffer (it outlives the grid and its producer).
inline PyAngularGrid to_array(AngularGrid<double> const& grid) {
    auto const polar = grid.getX().size(), azimuthal = grid.getY().size();
    std::vector<double> values;
    values.reserve(polar * azimuthal);
    for (std::size_t p = 0; p < polar; ++p)
        for (std::size_t a = 0; a < azimuthal; ++a)
            values.push_back(grid(p, a));
    return {grid.getX(), grid.getY(), ostrel::to_numpy(std::move(values), {polar, azimuthal})};
}

/// The same for a far field: complex128 of shape (polar, azimuthal, 3), the components x, y, z fastest.
inline PyAngularGrid to_array(AngularGrid<ComplexFixedVector> const& grid) {
    auto const polar = grid.getX().size(), azimuthal = grid.getY().size();
    std::vector<std::complex<double>> values;
    values.reserve(3 * polar * azimuthal);
    for (std::size_t p = 0; p < polar; ++p)
        for (std::size_t a = 0; a < azimuthal; ++a)
            for (int m = 0; m < 3; ++m)
                values.push_back(grid(p, a)[m]);
    return {grid.getX(), grid.getY(), ostrel::to_numpy(std::move(values), {polar, azimuthal, 3})};
}

/// Binds PyAngularGrid as the class "AngularGrid" of the module: no constructor from Python.
void register_AngularGrid(pybind11::module_& module);

} // namespace ostrel::Electromagnetics::Common
