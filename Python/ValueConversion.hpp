// Results typed Value reach Python as plain objects: None when the value is not valid, else by kind
// a float, a complex, or a new FixedVector, Matrix, ComplexFixedVector or ComplexMatrix holding a
// copy.  Cast-only: no binding takes a Value argument.  Force-included (through NativeEnums.hpp)
// in every binding source, so every unit sees the same caster.
#ifndef OSTREL_PYTHON_VALUECONVERSION_HPP
#define OSTREL_PYTHON_VALUECONVERSION_HPP

#include "Base/Types/Value.hpp"

#include <pybind11/complex.h>
#include <pybind11/pybind11.h>

#include <stdexcept>

namespace pybind11::detail {

template <>
struct type_caster<Value> {
    PYBIND11_TYPE_CASTER(Value, const_name("typing.Any"));

    bool load(handle, bool) { return false; }

    static handle cast(Value const& value, return_value_policy, handle) {
        if (value.getStatus() != ValueStatus::OK) return none().release();
        switch (value.getType()) {
        case ValueType::Scalar:
            return PyFloat_FromDouble(value.Scalar());
        case ValueType::Vector:
            return pybind11::cast(FixedVector(value.Vector())).release();
        case ValueType::Tensor:
            return pybind11::cast(fem::DenseMatrix(value.Tensor())).release();
        case ValueType::Complex:
            return PyComplex_FromDoubles(value.Complex().real(), value.Complex().imag());
        case ValueType::ComplexTensor:
            return pybind11::cast(ComplexMatrix(value.ComplexTensor())).release();
        case ValueType::ComplexVector:
            return pybind11::cast(ComplexFixedVector(value.ComplexVector())).release();
        case ValueType::Undefined:
            break;
        }
        throw std::runtime_error("Unknown ValueType");
    }
};

} // namespace pybind11::detail

#endif // OSTREL_PYTHON_VALUECONVERSION_HPP
