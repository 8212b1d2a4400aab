// Marker and Where bindings: the marker expressions of a script (`3 @ Vol`, `"Coil" @ Vol`,
// `Vol("Coil.*")`, `Everywhere @ Bnd`, `a + b`) and the location enumeration.
#include "Core/Mesh/Marker.hpp"
#include "Python/Registration.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;
namespace kp = ostrel::py;

namespace {

/// A selector of one location: `x @ Vol` resolves the operand x, `Vol(p)` selects by pattern.
template <Where W>
struct Selector {
    // Lets bind_selector read the location back from the selector type.
    static constexpr Where where = W;
    static constexpr char const* name() { return W == Where::Volume ? "Vol" : "Bnd"; }
    static constexpr char const* example() { return W == Where::Volume ? "['Vol1', 'Vol2']" : "['Bnd1', 'Bnd2']"; }

    /// Integers, strings, or a sequence of only integers or only strings.
    static Marker apply(py::handle x) {
        // A single number becomes a one-element list, so 3 @ Vol selects {3}. Python's bool is a
        // subclass of int and passes this test too: True counts as 1.
        if (PyLong_Check(x.ptr())) return Marker(W, std::vector<int>{py::cast<int>(x)});
        // Must come before the sequence test, because a str is a sequence as well: "Coil" would
        // otherwise be read as the four names C, o, i and l.
        if (PyUnicode_Check(x.ptr())) return Marker(W, py::cast<std::string>(x));
        // bytes and bytearray are sequences of small integers, never meant as attribute numbers.
        bool const text_bytes = PyBytes_Check(x.ptr()) || PyByteArray_Check(x.ptr());
        if (!text_bytes && PySequence_Check(x.ptr())) {
            auto const sequence = py::reinterpret_borrow<py::sequence>(x);
            // An empty sequence skips the loop and keeps this true, so [] @ Vol gives a marker
            // with no attribute numbers instead of an error.
            bool all_int = true;
            for (py::handle item : sequence)
                if (!PyLong_Check(item.ptr())) {
                    all_int = false;
                    break;
                }
            if (all_int) return Marker(W, py::cast<std::vector<int>>(sequence));
            bool all_str = true;
            for (py::handle item : sequence)
                if (!PyUnicode_Check(item.ptr())) {
                    all_str = false;
                    break;
                }
            if (all_str) return Marker(W, py::cast<std::vector<std::string>>(sequence));
            // Reached by mixed lists such as [1, "a"]: the first scan stops at "a", the second at
            // 1. pybind11 turns std::invalid_argument into a Python ValueError.
            throw std::invalid_argument(fmt::format(
                "Unsupported operand for @ {}. A list containing only integers or strings is supported. For "
                "example, [1, 2, 3] or {}",
                name(), example()));
        }
        // Sets, floats and None end here, as do the bytes types excluded above.
        throw std::invalid_argument(
            fmt::format("Unsupported operand for @ {}. Only integers or strings are supported.", name()));
    }

    /// A pattern, or the union of the matches of several patterns.
    static Marker select(py::handle p) {
        if (PyUnicode_Check(p.ptr())) return Marker::fromPattern(W, py::cast<std::string>(p));
        if (PySequence_Check(p.ptr()) && !PyBytes_Check(p.ptr()) && !PyByteArray_Check(p.ptr())) {
            // Items are not checked one by one as in apply; a list such as [1] fails in this cast.
            auto const patterns = py::cast<std::vector<std::string>>(p);
            // The union starts from a marker without attributes, so an empty list of patterns
            // returns just that. With ["Coil.*", "Core"] the loop adds the matches of the first
            // pattern, then those of the second.
            Marker result(W, std::vector<int>{});
            for (std::string const& pattern : patterns)
                result = result | Marker::fromPattern(W, pattern);
            return result;
        }
        throw std::invalid_argument(fmt::format("Unsupported pattern type for {}()", name()));
    }
};

using VolMarker = Selector<Where::Volume>;
using BndMarker = Selector<Where::Boundary>;

// Carries no data; it exists so that Everywhere can stand on the left of @ with its own operator.
struct EverywhereTag {};

template <class S>
void bind_selector(py::module_& module, char const* python_name) {
    // Python tries __rmatmul__ when the left operand does not handle @ itself, which holds for
    // int, str and list. The operand is taken as a plain object, so apply decides what is valid
    // and its error message reaches the script.
    kp::class_<S, std::shared_ptr<S>>(module, python_name)
        .def(py::init<>())
        .def_property_readonly_static("Everywhere",
                                      [](py::object const&) { return Marker(S::where, true); })
        .def("__rmatmul__", [](S const&, py::object const& x) { return S::apply(x); }, py::is_operator())
        .def("__call__", [](S const&, py::object const& p) { return S::select(p); });
}

} // namespace

void register_Marker(py::module_& module) {
    // is_operator makes a + x return NotImplemented when x cannot be converted to a Marker, so
    // Python can still try the other operand before it raises TypeError.
    kp::class_<Marker, std::shared_ptr<Marker>>(module, "Marker")
        .def("iter_names",
             [](Marker const& marker) {
                 // The names are copied into a new vector, so editing the returned list does not
                 // touch the marker.
                 auto const& names = marker.getAttributeSetNames();
                 return std::vector<std::string>(names.begin(), names.end());
             },
             "Return list of attribute names associated with this marker")
        .def("__add__", [](Marker const& a, Marker const& b) { return a + b; }, kp::arg_obj("other"),
             py::is_operator())
        .def("__repr__", [](Marker const& marker) { return to_string(marker); });

    bind_selector<VolMarker>(module, "VolMarker");
    bind_selector<BndMarker>(module, "BndMarker");
    kp::class_<EverywhereTag, std::shared_ptr<EverywhereTag>>(module, "Everywhere")
        .def(py::init<>())
        .def("__matmul__",
             [](EverywhereTag const&, py::object const& selector) {
                 // Here the left operand handles @, so the selector's __rmatmul__ is not
                 // consulted. The result is built just like that of Vol.Everywhere.
                 if (py::isinstance<VolMarker>(selector)) return Marker(Where::Volume, true);
                 if (py::isinstance<BndMarker>(selector)) return Marker(Where::Boundary, true);
                 throw std::invalid_argument("Everywhere @ ... only supports VolMarker or BndMarker as right operand");
             },
             py::is_operator());

    // Scripts need instances, not classes: calling the class VolMarker would run its constructor,
    // while calling the instance Vol runs __call__ and selects by pattern.
    module.attr("Vol") = module.attr("VolMarker")();
    module.attr("Bnd") = module.attr("BndMarker")();
    // Reads the class, creates an instance and stores it under the same name, so from here on
    // Everywhere in the module is the instance and no longer the class.
    module.attr("Everywhere") = module.attr("Everywhere")();
}

void register_Where(py::module_& module) {
    // None is a reserved word in Python and Where.None would be a syntax error, hence the
    // different name for that value.
    kp::native_enum<Where>(module, "Where")
        .value("Undefined", Where::None)
        .value("Volume", Where::Volume)
        .value("Boundary", Where::Boundary)
        .finalize();
    ostrel::set_enum_repr<Where>(module.attr("Where"));

}
