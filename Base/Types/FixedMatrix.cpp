/*
 * Implements the 3×3 matrix whose fem::DenseMatrix base works directly on the object's own nine
 * numbers, along with its product, inverse and eigenvalue bounds, and the arithmetic of
 * ComplexMatrix. The constructors aim the base at the new object's storage, and assignment copies
 * numbers only, so that view stays put for the object's lifetime. The named factories all end in
 * SymmetricTensor, which writes through the base's (row, column) access, while load and save walk
 * the storage directly.
 */
#include "Base/Types/FixedMatrix.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace {
// Storage order; the first letter names the column, the second the row.
constexpr std::array<std::string_view, 9> storageKeys{"XX", "XY", "XZ", "YX", "YY", "YZ", "ZX", "ZY", "ZZ"};
} // namespace

// Bases are constructed before members: the base receives the address first, then storage's own
// initializer fills in the zeros.
FixedMatrix::FixedMatrix() : fem::DenseMatrix(storage.data(), 3, 3) {}

// The base is built anew on this object's slots instead of being copied from `other`, so the two
// matrices never share numbers.
FixedMatrix::FixedMatrix(FixedMatrix const& other)
    : fem::DenseMatrix(storage.data(), 3, 3), SerializationTrait(other), storage(other.storage) {}

// The numbers live inside the object and cannot be handed over, so a move copies them and the
// source keeps its values.
FixedMatrix::FixedMatrix(FixedMatrix&& other) noexcept
    : fem::DenseMatrix(storage.data(), 3, 3), SerializationTrait(other), storage(other.storage) {}

// The base is deliberately not assigned: it already views this storage and sees the new numbers at
// once. Self-assignment is harmless.
FixedMatrix& FixedMatrix::operator=(FixedMatrix const& other) {
    storage = other.storage;
    return *this;
}

FixedMatrix& FixedMatrix::operator=(FixedMatrix&& other) noexcept {
    storage = other.storage;
    return *this;
}

FixedMatrix FixedMatrix::Isotropic(double v) {
    return Orthotropic(v, v, v);
}

FixedMatrix FixedMatrix::Orthotropic(double a, double b, double c) {
    return SymmetricTensor(a, b, c, 0.0, 0.0, 0.0);
}

FixedMatrix FixedMatrix::SymmetricTensor(double xx, double yy, double zz, double xy, double xz, double yz) {
    FixedMatrix m;
    m(0, 0) = xx;
    m(1, 1) = yy;
    m(2, 2) = zz;
    m(0, 1) = m(1, 0) = xy;
    m(0, 2) = m(2, 0) = xz;
    m(1, 2) = m(2, 1) = yz;
    return m;
}

// Slot 3 is row 0, column 1, and its key is "YX". Keys and slots must stay in step here and in
// save(), or a non-symmetric matrix comes back transposed.
void FixedMatrix::load(Properties const& properties) {
    for (std::size_t k = 0; k < storageKeys.size(); ++k)
        properties.load(storage[k], storageKeys[k]);
}

void FixedMatrix::save(Properties& properties) const {
    for (std::size_t k = 0; k < storageKeys.size(); ++k)
        properties.save(storageKeys[k], storage[k]);
}

// Set up during this file's static initialization; static initializers in other files cannot count
// on these values being ready.
FixedMatrix const FixedMatrix::Null{};
FixedMatrix const FixedMatrix::Identity = FixedMatrix::Isotropic(1.0);

FixedMatrix operator*(FixedMatrix const& a, FixedMatrix const& b) {
    FixedMatrix c;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double sum = 0.0;
            for (int k = 0; k < 3; ++k)
                sum = std::fma(a(i, k), b(k, j), sum);
            c(i, j) = sum;
        }
    return c;
}

std::ostream& operator<<(std::ostream& out, FixedMatrix const& m) {
    for (int r = 0; r < 3; ++r)
        out << "( " << m(r, 0) << ", " << m(r, 1) << ", " << m(r, 2) << " )\n";
    return out;
}

void invert(FixedMatrix& m) {
    // Minors of the first row, used twice: for the determinant and, with alternating signs, for
    // the first column of the inverse. For diag(2, 4, 5), c00 is 20 and det is 40, so inv(0, 0) =
    // 20 / 40 = 0.5.
    double const c00 = m(1, 1) * m(2, 2) - m(2, 1) * m(1, 2);
    double const c01 = m(1, 0) * m(2, 2) - m(2, 0) * m(1, 2);
    double const c02 = m(1, 0) * m(2, 1) - m(2, 0) * m(1, 1);
    double const det = m(0, 0) * c00 - m(0, 1) * c01 + m(0, 2) * c02;
    if (det == 0.0) throw std::invalid_argument("Matrix is singular and cannot be inverted.");
    double const s = 1.0 / det;
    // Built in a separate matrix because the later entries still read the original values of m.
    FixedMatrix inv;
    inv(0, 0) = c00 * s;
    inv(1, 0) = -c01 * s;
    inv(2, 0) = c02 * s;
    inv(0, 1) = -(m(0, 1) * m(2, 2) - m(2, 1) * m(0, 2)) * s;
    inv(1, 1) = (m(0, 0) * m(2, 2) - m(2, 0) * m(0, 2)) * s;
    inv(2, 1) = -(m(0, 0) * m(2, 1) - m(2, 0) * m(0, 1)) * s;
    inv(0, 2) = (m(0, 1) * m(1, 2) - m(1, 1) * m(0, 2)) * s;
    inv(1, 2) = -(m(0, 0) * m(1, 2) - m(1, 0) * m(0, 2)) * s;
    inv(2, 2) = (m(0, 0) * m(1, 1) - m(1, 0) * m(0, 1)) * s;
    m = inv;
}

FixedVector dot(FixedMatrix const& a, FixedVector const& v) {
    FixedVector r;
    for (int i = 0; i < 3; ++i)
        r(i) = a(i, 0) * v(0) + a(i, 1) * v(1) + a(i, 2) * v(2);
    return r;
}

std::pair<double, double> eigenvalue_extremes(fem::DenseMatrix const& a) {
    double const s00 = a(0, 0), s11 = a(1, 1), s22 = a(2, 2);
    double const s01 = 0.5 * (a(0, 1) + a(1, 0));
    double const s02 = 0.5 * (a(0, 2) + a(2, 0));
    double const s12 = 0.5 * (a(1, 2) + a(2, 1));
    // Trigonometric solution for a symmetric matrix S: q is the mean eigenvalue, p scales the
    // spread around it, and r is the cosine of three times phi. For diag(1, 2, 3), q = 2, p2 = 1/3
    // and r = 0, so phi = π/6 and the results are 2 + 1 = 3 and 2 - 1 = 1.
    double const q = (s00 + s11 + s22) / 3.0;
    double const p2 = std::max(((s00 - q) * (s00 - q) + (s11 - q) * (s11 - q) + (s22 - q) * (s22 - q) +
                                2.0 * (s01 * s01 + s02 * s02 + s12 * s12)) /
                                   6.0,
                               0.0);
    // No spread means a multiple of the identity; going on would divide zero by zero.
    if (p2 == 0.0) return {q, q};
    double const b00 = s00 - q, b11 = s11 - q, b22 = s22 - q;
    double const detB =
        b00 * (b11 * b22 - s12 * s12) - s01 * (s01 * b22 - s12 * s02) + s02 * (s01 * s12 - b11 * s02);
    // Rounding can push the quotient slightly past ±1, where acos returns NaN.
    double const r = std::clamp(detB / 2.0 / std::sqrt(p2 * p2 * p2), -1.0, 1.0);
    double const phi = std::acos(r) / 3.0;
    double const p = std::sqrt(p2);
    double const largest = q + 2.0 * p * std::cos(phi);
    // phi lies in [0, π/3], so its cosine gives the largest root; adding 2π/3 moves the angle into
    // [2π/3, π], where the cosine gives the smallest.
    double const smallest = q + 2.0 * p * std::cos(phi + 2.0943951023931953);
    return {smallest, largest};
}

std::ostream& operator<<(std::ostream& out, fem::DenseMatrix const& m) {
    for (int i = 0; i < m.Height(); ++i) {
        if (i > 0) out << "\n";
        for (int j = 0; j < m.Width(); ++j) {
            if (j > 0) out << " ";
            out << m(i, j);
        }
    }
    return out;
}

// Uses a stream of its own, so no caller's format flags change. 1234.5 with precision 2 gives
// "1.23e+03".
std::string to_string_sci(double x, int precision) {
    std::ostringstream stream;
    stream.setf(std::ios::scientific, std::ios::floatfield);
    stream.precision(precision);
    stream << x;
    return stream.str();
}

ComplexMatrix::ComplexMatrix(fem::DenseMatrix const& real, fem::DenseMatrix const& imag)
    : re(real), im(imag) {}

ComplexMatrix& ComplexMatrix::operator+=(ComplexMatrix const& other) {
    // Both parts are checked before either changes, so a refused sum leaves the matrix as it was.
    if (re.Height() != other.re.Height() || re.Width() != other.re.Width() || im.Height() != other.im.Height() ||
        im.Width() != other.im.Width())
        throw std::invalid_argument(fmt::format(
            "ComplexMatrix::operator+=: sizes differ (real {}x{}, imaginary {}x{} plus real {}x{}, imaginary {}x{}).",
            re.Height(), re.Width(), im.Height(), im.Width(), other.re.Height(), other.re.Width(), other.im.Height(),
            other.im.Width()));
    re += other.re;
    im += other.im;
    return *this;
}

ComplexMatrix& ComplexMatrix::operator/=(double d) {
    if (d == 0.0) throw std::invalid_argument("Division by zero is not allowed.");
    double const s = 1.0 / d;
    re *= s;
    im *= s;
    return *this;
}

ComplexMatrix operator*(ComplexMatrix m, double s) {
    m.real() *= s;
    m.imag() *= s;
    return m;
}

// Moves the by-value parameter on, so the matrix is not copied a second time.
ComplexMatrix operator*(double s, ComplexMatrix m) {
    return std::move(m) * s;
}

std::ostream& operator<<(std::ostream& out, ComplexMatrix const& m) {
    // The bounds come from the real part and index the imaginary part too, so both need the same
    // size. A negative imaginary entry prints as "1 + -2j".
    for (int i = 0; i < m.real().Height(); ++i) {
        if (i > 0) out << "\n";
        for (int j = 0; j < m.real().Width(); ++j) {
            if (j > 0) out << " ";
            out << m.real()(i, j) << " + " << m.imag()(i, j) << "j";
        }
    }
    return out;
}
