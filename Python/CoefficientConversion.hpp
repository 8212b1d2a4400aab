#pragma once
// The two conversions by which binding factories turn what a script passes for a coefficient argument
// into the library's coefficient input: a bound coefficient object (shared, not copied), a number or
// expression text (scalar), or a three-item sequence of numbers (vector). Header-only so that the
// test modules convert exactly as the module does.
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/CffExpressionScalar.hpp"
#include "Core/Coefficients/CffTraits.hpp"

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

namespace ostrel {

/// A scalar coefficient from a coefficient object, a float or int (bool included), an expression
/// text, or None (only with allow_none: an empty pointer, the argument not given). Anything else
/// raises TypeError. The expression is compiled later, by the coefficient machinery.
inline std::shared_ptr<CffScalarVariableInputTrait> to_cff_scalar(pybind11::handle value, bool allow_none) {
    namespace py = pybind11;
    if (allow_none && value.is_none()) return {};
    if (py::isinstance<CffScalarVariableInputTrait>(value))
        return value.cast<std::shared_ptr<CffScalarVariableInputTrait>>();
    if (PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr()))
        return std::make_shared<CffConstantScalar>(value.cast<double>());
    if (PyUnicode_Check(value.ptr())) return std::make_shared<CffExpressionScalar>(value.cast<std::string>());
    throw py::type_error(allow_none ? "Expected CffScalarVariableInputTrait | float | int | str | None"
                                    : "Expected CffScalarVariableInputTrait | float | int | str");
}

/// A vector coefficient from a coefficient object, a sequence of exactly three numbers (never a
/// string), or None (only with allow_none: an empty pointer). A wrong length or another kind raises
/// TypeError; an item that is not a number fails the conversion (RuntimeError); errors Python raises
/// while reading the sequence pass through unchanged. Nothing is made unless all three items convert.
inline std::shared_ptr<CffVectorVariableInputTrait> to_cff_vector(pybind11::handle value, bool allow_none) {
    namespace py = pybind11;
    if (allow_none && value.is_none()) return {};
    if (py::isinstance<CffVectorVariableInputTrait>(value))
        return value.cast<std::shared_ptr<CffVectorVariableInputTrait>>();
    if (PySequence_Check(value.ptr()) && !PyUnicode_Check(value.ptr())) {
        Py_ssize_t const length = PySequence_Size(value.ptr());
        if (length < 0) throw py::error_already_set();
        if (length != 3) throw py::type_error("Expected vector sequence of length 3");
        double components[3];
        for (Py_ssize_t i = 0; i < 3; ++i) {
            py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(value.ptr(), i));
            if (!item) throw py::error_already_set();
            py::detail::make_caster<double> caster;
            if (!caster.load(item, true))
                throw py::cast_error("Unable to convert item " + std::to_string(i) + " of the vector sequence (" +
                                     py::repr(item).cast<std::string>() + ") to a number");
            components[i] = py::detail::cast_op<double>(caster);
        }
        return std::make_shared<CffConstantVector>(components[0], components[1], components[2]);
    }
    throw py::type_error(allow_none ? "Expected CffVectorVariableInputTrait | sequence(len=3) | None"
                                    : "Expected CffVectorVariableInputTrait | sequence(len=3)");
}

} // namespace ostrel
