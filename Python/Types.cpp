// Value-type bindings: the small dense values a script reads back from reports and hands to
// models: FixedVector, ComplexFixedVector, Table2D, FixedMatrix, Matrix (the dense matrix) and
// ComplexMatrix.  Every value handed out is a new object that shares no storage.
#include "Base/Types/ComplexFixedVector.hpp"
#include "Base/Types/FixedMatrix.hpp"
#include "Base/Types/FixedVector.hpp"
#include "Base/Types/Table.hpp"
#include "Python/Registration.hpp"

#include <pybind11/complex.h>
#include <pybind11/stl.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
namespace kp = ostrel::py;

namespace {

/// A number as the standard stream writes it by default (six significant digits).
std::string number_text(double value) {
    // The text is for display and loses digits: 1.25663706212e-06 becomes 1.25664e-06, and 1.0
    // becomes 1. Code that needs the exact value has to read the items or use to_numpy().
    std::ostringstream out;
    out << value;
    return out.str();
}

/// "[a, b, c]" per row, rows separated by a line break.
std::string rows_text(fem::DenseMatrix const& m) {
    // The line break goes before each row but the first, so the text has no trailing one: a 2x2
    // identity gives "[1, 0]", a break, "[0, 1]". A matrix without rows gives an empty text, and
    // rows without columns give "[]" each.
    std::string text;
    for (int i = 0; i < m.Height(); ++i) {
        if (i > 0) text += "\n";
        text += "[";
        for (int j = 0; j < m.Width(); ++j) {
            if (j > 0) text += ", ";
            text += number_text(m(i, j));
        }
        text += "]";
    }
    return text;
}

/// Entry (row, col) of m, or the out-of-range error.
double entry(fem::DenseMatrix const& m, std::pair<int, int> key) {
    // The pair comes from a Python index such as m[0, 2], which arrives as one tuple of two
    // integers.
    auto const [row, col] = key;
    // Negative indices are refused rather than counted from the end as a Python list does, so
    // m[-1, 0] raises. The test runs before the read, so the matrix is not asked for an entry
    // outside its size.
    if (row < 0 || col < 0 || row >= m.Height() || col >= m.Width()) throw std::out_of_range("Index out of range");
    return m(row, col);
}

/// Row-major copy of m.
std::vector<double> row_major(fem::DenseMatrix const& m) {
    // Goes through the (i, j) access instead of copying the storage, so the order of the result
    // does not depend on how the matrix lays out its entries. For rows [1, 2] and [3, 4] it is 1,
    // 2, 3, 4, the order the array shapes given to to_numpy expect.
    std::vector<double> data;
    // Each dimension is widened before the product: 50000 by 50000 is 2.5e9 entries, more than a
    // 32-bit int can hold.
    data.reserve(static_cast<std::size_t>(m.Height()) * static_cast<std::size_t>(m.Width()));
    for (int i = 0; i < m.Height(); ++i)
        for (int j = 0; j < m.Width(); ++j)
            data.push_back(m(i, j));
    return data;
}

// Together with cols_of this gives the array shape for to_numpy as unsigned sizes, rows first to
// match row_major.
unsigned long rows_of(fem::DenseMatrix const& m) { return static_cast<unsigned long>(m.Height()); }
unsigned long cols_of(fem::DenseMatrix const& m) { return static_cast<unsigned long>(m.Width()); }

// Leaves out the root so that a caller can add several components and take one root at the end;
// 3+4i gives 25.
double squared_modulus(std::complex<double> c) {
    return c.real() * c.real() + c.imag() * c.imag();
}

// No setter is bound, so a script cannot change a vector in place; scaling builds a new one.
// is_operator makes an unsupported operand return NotImplemented, which lets Python try the other
// operand's method before it raises TypeError.
void register_FixedVector(py::module_& module) {
    kp::class_<FixedVector, std::shared_ptr<FixedVector>>(module, "FixedVector")
        .def(py::init<double, double, double>(), py::arg("x"), py::arg("y"), py::arg("z"))
        .def(py::init([](py::sequence const& iterable) {
                 // Text and bytes count as sequences in Python. Without this test b"abc" would
                 // pass the length check, and its items are integers, so it would turn into the
                 // vector (97, 98, 99).
                 if (PyUnicode_Check(iterable.ptr()) || PyBytes_Check(iterable.ptr()))
                     throw py::type_error("FixedVector: a text is not a sequence of three numbers.");
                 // The length is checked before the items are read, so the loop below can index 0
                 // to 2 without running past the end.
                 if (py::len(iterable) != 3)
                     throw py::type_error("FixedVector: expected a sequence of exactly three numbers, got " +
                                          std::to_string(py::len(iterable)) + ".");
                 double xyz[3];
                 for (std::size_t i = 0; i < 3; ++i) {
                     py::handle item = iterable[i];
                     // PyNumber_Check accepts complex numbers as well, and they have no single
                     // real value, hence the second test. An item such as "1" already fails the
                     // first one, so digits given as text are not parsed.
                     if (!PyNumber_Check(item.ptr()) || PyComplex_Check(item.ptr()))
                         throw py::type_error("FixedVector: every item must be a real number.");
                     xyz[i] = py::cast<double>(item);
                 }
                 return FixedVector(xyz[0], xyz[1], xyz[2]);
             }),
             py::arg("iterable"))
        .def("__mul__", [](FixedVector const& v, double s) { return FixedVector(v(0) * s, v(1) * s, v(2) * s); },
             py::is_operator())
        .def("__rmul__", [](FixedVector const& v, double s) { return FixedVector(s * v(0), s * v(1), s * v(2)); },
             py::is_operator())
        .def("to_tuple", [](FixedVector const& v) { return py::make_tuple(v(0), v(1), v(2)); })
        .def("__repr__",
             [](FixedVector const& v) {
                 // Shows the bare tuple form, for example (1, 2.5, 0), with the rounding of
                 // number_text; to_tuple() keeps the full values.
                 return "(" + number_text(v(0)) + ", " + number_text(v(1)) + ", " + number_text(v(2)) + ")";
             })
        .def("__getitem__",
             [](FixedVector const& v, std::uint64_t i) {
                 // The index type is unsigned, so v[-1] is turned away by the argument conversion
                 // and does not get here. The IndexError also ends Python's item-by-item
                 // iteration, which lets a loop over a vector stop after z.
                 if (i >= 3) throw py::index_error("Index out of range: FixedVector only has 3 elements.");
                 return v(static_cast<int>(i));
             })
        .def("__len__", [](FixedVector const&) { return 3; })
        .def_property_readonly("x", [](FixedVector const& v) { return v(0); })
        .def_property_readonly("y", [](FixedVector const& v) { return v(1); })
        .def_property_readonly("z", [](FixedVector const& v) { return v(2); })
        .def_property_readonly("mag", [](FixedVector const& v) { return std::sqrt(v(0) * v(0) + v(1) * v(1) + v(2) * v(2)); })
        .def_property_readonly("abs", [](FixedVector const& v) { return std::sqrt(v(0) * v(0) + v(1) * v(1) + v(2) * v(2)); })
        .def("to_numpy", [](FixedVector const& v) { return ostrel::to_numpy(std::vector<double>{v(0), v(1), v(2)}, {3}); },
             "Get the three components as an array.");
    // Lets a bound function that takes a FixedVector accept a list or tuple such as [0, 0, 1], by
    // calling the sequence constructor above. The class must be registered before this call. When
    // that constructor refuses the value, pybind11 drops its error and treats the argument as not
    // matching, so the detailed messages above appear in direct construction only.
    py::implicitly_convertible<py::sequence, FixedVector>();
}

// real and imag build a FixedVector from the matching parts, so a script gets a separate real
// vector and not a view into this one.
void register_ComplexFixedVector(py::module_& module) {
    using C = std::complex<double>;
    auto cls = kp::class_<ComplexFixedVector, std::shared_ptr<ComplexFixedVector>>(module, "ComplexFixedVector");
    kp::def_factory(
        cls, [](C x, C y, C z) { return std::make_shared<ComplexFixedVector>(x, y, z); }, py::arg("x"), py::arg("y"),
        py::arg("z"));
    // Sum of the squared moduli of the three components, shared by mag, abs and rms. Those lambdas
    // capture it by value because they are called long after this function has returned. For
    // (3+4i, 0, 0) it gives 25, so mag is 5 and rms is sqrt(12.5), about 3.54: the rms value of a
    // sinusoid whose peak phasor is the vector.
    auto const magnitude2 = [](ComplexFixedVector const& v) {
        return squared_modulus(v[0]) + squared_modulus(v[1]) + squared_modulus(v[2]);
    };
    cls.def("__getitem__",
            [](ComplexFixedVector const& v, std::uint64_t i) {
                // The check is done on the 64-bit value, before the cast to int, so a huge index
                // cannot wrap round into the range 0 to 2.
                if (i >= 3) throw py::index_error("Index out of range: ComplexFixedVector only has 3 elements.");
                return v[static_cast<int>(i)];
            })
        .def("__len__", [](ComplexFixedVector const&) { return 3; })
        .def_property_readonly("x", [](ComplexFixedVector const& v) { return v[0]; })
        .def_property_readonly("y", [](ComplexFixedVector const& v) { return v[1]; })
        .def_property_readonly("z", [](ComplexFixedVector const& v) { return v[2]; })
        .def_property_readonly("real",
                               [](ComplexFixedVector const& v) { return FixedVector(v[0].real(), v[1].real(), v[2].real()); })
        .def_property_readonly("imag",
                               [](ComplexFixedVector const& v) { return FixedVector(v[0].imag(), v[1].imag(), v[2].imag()); })
        .def_property_readonly("mag", [magnitude2](ComplexFixedVector const& v) { return std::sqrt(magnitude2(v)); })
        .def_property_readonly("abs", [magnitude2](ComplexFixedVector const& v) { return std::sqrt(magnitude2(v)); })
        .def_property_readonly("rms", [magnitude2](ComplexFixedVector const& v) { return std::sqrt(magnitude2(v) * 0.5); })
        .def("to_numpy",
             [](ComplexFixedVector const& v) { return ostrel::to_numpy(std::vector<C>{v[0], v[1], v[2]}, {3}); },
             "Get the three components as a complex array.")
        .def("__repr__", [](ComplexFixedVector const& v) {
            // Python formats the components here, so they appear as complex literals with full
            // precision, such as (1+2j), unlike the six digits of the real types.
            return py::str("ComplexFixedVector({}, {}, {})").format(v[0], v[1], v[2]);
        });
}

void register_Table2D(py::module_& module) {
    using Table = Table2D<double>;
    auto cls = kp::class_<Table, std::shared_ptr<Table>>(module, "Table2D", R"(
    Values over the grid of two axes.

    The value at (i, j) belongs to (x[i], y[j]). The values are held contiguously,
    row-major over the axes; ``to_numpy()`` returns them as a len(x) by len(y) array.

    Parameters
    ----------
    x : list[float]
        First axis.
    y : list[float]
        Second axis.
    values : list[list[float]]
        One row per x entry, one value per y entry within a row.
  )");
    // The nested lists are converted to C++ vectors before the factory runs, so later changes to
    // the script's lists do not reach the table.
    kp::def_factory(
        cls,
        [](std::vector<double> const& x, std::vector<double> const& y, std::vector<std::vector<double>> const& values) {
            auto table = std::make_shared<Table>(x, y);
            // The number of rows is compared before any value is written, so the row index i stays
            // within the x axis.
            if (values.size() != x.size()) throw py::value_error("values must have one row per x entry.");
            for (std::size_t i = 0; i < values.size(); ++i) {
                // Each row is checked just before it is copied, which keeps j within the y axis
                // and refuses ragged input. If a later row fails, the exception releases the
                // partly filled table and the script never sees it.
                if (values[i].size() != y.size())
                    throw py::value_error("every row of values must have one entry per y entry.");
                for (std::size_t j = 0; j < y.size(); ++j)
                    (*table)(i, j) = values[i][j];
            }
            return table;
        },
        py::arg("x"), py::arg("y"), py::arg("values"));
    cls.def("get_x", &Table::getX, "Get the first axis.")
        .def("get_y", &Table::getY, "Get the second axis.")
        .def("get_values", &Table::getValues, "Get the values, row-major over the axes.")
        .def("__getitem__",
             [](Table const& t, std::uint64_t i) {
                 // The first axis alone sets the valid range, the same size that __len__ reports,
                 // so a loop over the table visits its rows and then stops.
                 if (i >= t.getX().size()) throw py::index_error("Index out of range: the table has fewer rows than that.");
                 auto const ny = t.getY().size();
                 // Row i starts after i full rows of ny values: with 4 entries in y, row 2 covers
                 // positions 8 to 11. The iterator is used after this statement, so getValues()
                 // must return a reference to the table's storage and not a temporary vector.
                 auto const first = t.getValues().begin() + static_cast<std::ptrdiff_t>(i * ny);
                 // The row is a copy, so assigning to table[i][j] in a script changes a temporary
                 // list and leaves the table as it was.
                 return std::vector<double>(first, first + static_cast<std::ptrdiff_t>(ny));
             },
             "Get one row of values, the one belonging to x[x_index].")
        .def("__len__", [](Table const& t) { return t.getX().size(); })
        .def("to_numpy",
             [](Table const& t) {
                 // The x size comes first because x is the slow axis of the flat values: with 3
                 // entries in y, array item [1, 2] is flat value 1 * 3 + 2 = 5.
                 return ostrel::to_numpy(t.getValues(), {static_cast<unsigned long>(t.getX().size()),
                                                         static_cast<unsigned long>(t.getY().size())});
             },
             "Get the values as a len(x) by len(y) array.");
}

// The helpers that take a dense matrix serve this type too, but no base class is declared to
// pybind11, so in Python a FixedMatrix is not an instance of Matrix. The argument names only label
// C++ parameters by position; SymmetricTensor takes the diagonal first, then xy, xz, yz, and
// reordering the names would silently swap entries for keyword callers. to_numpy states its shape
// as 3 by 3, which must equal the nine values that row_major yields.
void register_Types_FixedMatrix(py::module_& module) {
    kp::class_<FixedMatrix, std::shared_ptr<FixedMatrix>>(module, "FixedMatrix",
                                                          "Fixed-size 3x3 dense matrix used for tensor coefficients.")
        .def(py::init<>())
        .def(py::init<FixedMatrix const&>(), kp::arg_obj("other"))
        .def_static("Isotropic", &FixedMatrix::Isotropic, py::arg("isotropic_value"))
        .def_static("Orthotropic", &FixedMatrix::Orthotropic, py::arg("xx"), py::arg("yy"), py::arg("zz"))
        .def_static("SymmetricTensor", &FixedMatrix::SymmetricTensor, py::arg("xx"), py::arg("yy"), py::arg("zz"),
                    py::arg("xy"), py::arg("xz"), py::arg("yz"))
        .def("Height", [](FixedMatrix const& m) { return m.Height(); })
        .def("Width", [](FixedMatrix const& m) { return m.Width(); })
        .def("__getitem__", [](FixedMatrix const& m, std::pair<int, int> key) { return entry(m, key); })
        .def("to_numpy", [](FixedMatrix const& m) { return ostrel::to_numpy(row_major(m), {3, 3}); },
             "Convert the fixed matrix to a NumPy array.")
        .def("__repr__", [](FixedMatrix const& m) { return "FixedMatrix(3x3):\n" + rows_text(m); });
}

void register_Types_Matrix(py::module_& module) {
    using Dense = fem::DenseMatrix;
    kp::class_<Dense, std::shared_ptr<Dense>>(module, "Matrix")
        .def(py::init<>())
        .def(py::init([](int height, int width) {
            // Zero is accepted and gives an empty matrix. Negative sizes are stopped here with
            // both values in the message, before the matrix constructor sees them.
            if (height < 0 || width < 0)
                throw py::value_error("Matrix: height and width must not be negative, got " + std::to_string(height) +
                                      " and " + std::to_string(width) + ".");
            return Dense(height, width);
        }))
        .def("__mul__",
             [](Dense const& m, double s) {
                 // Scaling happens in place on a copy, so the operand keeps its values and the
                 // script gets a new matrix.
                 Dense product(m);
                 product *= s;
                 return product;
             },
             py::is_operator())
        .def("__rmul__",
             [](Dense const& m, double s) {
                 // Scaling by a number gives the same result from either side, so s * m repeats
                 // the steps of m * s.
                 Dense product(m);
                 product *= s;
                 return product;
             },
             py::is_operator())
        .def("Height", [](Dense const& m) { return m.Height(); })
        .def("Width", [](Dense const& m) { return m.Width(); })
        .def("__getitem__", [](Dense const& m, std::pair<int, int> key) { return entry(m, key); })
        .def("to_numpy", [](Dense const& m) { return ostrel::to_numpy(row_major(m), {rows_of(m), cols_of(m)}); })
        .def("__repr__", [](Dense const& m) {
            return "DenseMatrix(" + std::to_string(m.Height()) + "x" + std::to_string(m.Width()) + "):\n" + rows_text(m);
        });
}

// real and imag return copies of the parts, so editing a returned Matrix leaves the complex one
// unchanged. The in-place operators change the object itself and return a reference to it;
// pybind11 finds the Python wrapper that already exists for that address, so after a += b the name
// a still refers to the same object, and other names bound to it see the new values.
void register_Types_ComplexMatrix(py::module_& module) {
    using Dense = fem::DenseMatrix;
    kp::class_<ComplexMatrix, std::shared_ptr<ComplexMatrix>>(module, "ComplexMatrix", R"(
        Complex-valued dense matrix stored as two real ``DenseMatrix`` parts.

        Parameters
        ----------
        realPart : Matrix
            The real part of the matrix.
        imagPart : Matrix
            The imaginary part of the matrix.
      )")
        .def(py::init<Dense const&, Dense const&>(), kp::arg_obj("realPart"), kp::arg_obj("imagPart"))
        .def("real", [](ComplexMatrix const& m) { return Dense(m.real()); }, "Get the real part of the complex matrix.")
        .def("imag", [](ComplexMatrix const& m) { return Dense(m.imag()); },
             "Get the imaginary part of the complex matrix.")
        .def("real", [](ComplexMatrix& m) { return Dense(m.real()); },
             "Get the real part of the complex matrix (mutable).")
        .def("imag", [](ComplexMatrix& m) { return Dense(m.imag()); },
             "Get the imaginary part of the complex matrix (mutable).")
        .def("__iadd__", [](ComplexMatrix& m, ComplexMatrix const& other) -> ComplexMatrix& { return m += other; },
             kp::arg_obj("other"), py::is_operator(), py::return_value_policy::reference_internal,
             "Addition operator for complex matrices.")
        .def("__mul__", [](ComplexMatrix const& m, double s) { return m * s; }, py::is_operator(),
             "Multiplication of complex matrix by scalar.")
        .def("__rmul__", [](ComplexMatrix const& m, double s) { return s * m; }, py::is_operator(),
             "Multiplication of scalar by complex matrix.")
        .def("__itruediv__", [](ComplexMatrix& m, double s) -> ComplexMatrix& { return m /= s; }, py::is_operator(),
             py::return_value_policy::reference_internal, "Division operator for complex matrices by a scalar.")
        .def("__getitem__",
             [](ComplexMatrix const& m, std::pair<int, int> key) {
                 // Both parts are bounds-checked: a smaller imaginary part must not be read past its end.
                 return std::complex<double>(entry(m.real(), key), entry(m.imag(), key));
             },
             "Access the element at the given index as a complex number.")
        .def("to_numpy",
             [](ComplexMatrix const& m) {
                 Dense const& re = m.real();
                 Dense const& im = m.imag();
                 // The constructor binding does not compare the two parts, so the test is made
                 // here, before the loops read the imaginary part with the real part's indices.
                 // Both dimensions are compared because 2x3 and 3x2 hold equally many entries.
                 if (re.Height() != im.Height() || re.Width() != im.Width())
                     throw std::runtime_error("Real and imaginary matrices have mismatched dimensions.");
                 std::vector<std::complex<double>> data;
                 data.reserve(static_cast<std::size_t>(re.Height()) * static_cast<std::size_t>(re.Width()));
                 for (int i = 0; i < re.Height(); ++i)
                     for (int j = 0; j < re.Width(); ++j)
                         data.emplace_back(re(i, j), im(i, j));
                 // The shape is taken from the matrix and not from data, so giving the buffer away
                 // in the same call does not affect it.
                 return ostrel::to_numpy(std::move(data), {rows_of(re), cols_of(re)});
             },
             "Convert the complex matrix to a complex NumPy array.")
        .def("__repr__", [](ComplexMatrix const&) { return "<ComplexMatrix with real and imaginary parts>"; });
}

} // namespace

// FixedVector comes before ComplexFixedVector, whose real and imag return it, and Matrix before
// ComplexMatrix, which is built from two of them. pybind11 writes signatures at registration, so
// this order lets them show the Python names instead of the C++ ones.
void register_Types(py::module_& module) {
    register_FixedVector(module);
    register_ComplexFixedVector(module);
    register_Table2D(module);
    register_Types_FixedMatrix(module);
    register_Types_Matrix(module);
    register_Types_ComplexMatrix(module);
}
