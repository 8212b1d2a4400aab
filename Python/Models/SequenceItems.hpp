#pragma once
// Lists given to the bindings as Python sequences (materials, conditions): every item converted before
// any is used, so that a bad item leaves the receiving object as it was.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <vector>

namespace ostrel::bindings {

/// Every item of a Python sequence as a shared T; a non-sequence (or a string), None or an item of
/// another class raises TypeError naming the expected class.
template <class T>
std::vector<std::shared_ptr<T>> itemsOf(pybind11::handle sequence, char const* expected) {
    namespace py = pybind11;
    if (!PySequence_Check(sequence.ptr()) || PyUnicode_Check(sequence.ptr()))
        throw py::type_error(std::string("Expected a sequence of ") + expected);
    std::vector<std::shared_ptr<T>> items;
    for (py::handle item : py::reinterpret_borrow<py::sequence>(sequence)) {
        if (item.is_none() || !py::isinstance<T>(item))
            throw py::type_error(std::string("Expected a sequence of ") + expected + ", got an item of type " +
                                 py::str(item.get_type().attr("__name__")).cast<std::string>());
        items.push_back(item.cast<std::shared_ptr<T>>());
    }
    return items;
}

} // namespace ostrel::bindings
