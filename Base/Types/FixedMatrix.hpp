#pragma once
// 3×3 real matrix with its nine entries inside the object (column-major, as fem::DenseMatrix), the complex
// matrix value ComplexMatrix, and the small dense operations that go with them.
#include "Base/Types/FixedVector.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Fem/linalg/densemat.hpp"

#include <array>
#include <ostream>
#include <string>
#include <utility>

class FixedMatrix : public fem::DenseMatrix, public SerializationTrait {
public:
    FixedMatrix();
    FixedMatrix(FixedMatrix const& other);
    FixedMatrix(FixedMatrix&& other) noexcept;
    FixedMatrix& operator=(FixedMatrix const& other);
    FixedMatrix& operator=(FixedMatrix&& other) noexcept;
    ~FixedMatrix() override = default;

    static FixedMatrix Isotropic(double v);
    static FixedMatrix Orthotropic(double a, double b, double c);
    static FixedMatrix SymmetricTensor(double xx, double yy, double zz, double xy, double xz, double yz);

    /// Keys in storage order: the first letter names the column, the second the row.
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    static FixedMatrix const Null;
    static FixedMatrix const Identity;

private:
    // Storage position k holds row k mod 3, column k div 3; the fem::DenseMatrix base views these slots.
    std::array<double, 9> storage{};
};

/// The 3×3 product A·B, each entry accumulated in k order with fused multiply-adds.
FixedMatrix operator*(FixedMatrix const& a, FixedMatrix const& b);

/// One line per row: "( a, b, c )\n", the numbers in the stream's current format.
std::ostream& operator<<(std::ostream& out, FixedMatrix const& m);

/// Inverts in place through the adjugate; a determinant of exactly zero throws std::invalid_argument.
void invert(FixedMatrix& m);
/// The product a·v.
FixedVector dot(FixedMatrix const& a, FixedVector const& v);
/// (smallest, largest) eigenvalue of the symmetric part of the leading 3×3 block, in closed form.
std::pair<double, double> eigenvalue_extremes(fem::DenseMatrix const& a);

/// Rows separated by "\n" (none after the last), entries by " ".
std::ostream& operator<<(std::ostream& out, fem::DenseMatrix const& m);
/// Scientific notation with `precision` digits after the point.
std::string to_string_sci(double x, int precision);

/// A complex matrix of any size, held as a real and an imaginary part.
class ComplexMatrix {
public:
    ComplexMatrix(fem::DenseMatrix const& real, fem::DenseMatrix const& imag);

    fem::DenseMatrix& real() { return re; }
    fem::DenseMatrix const& real() const { return re; }
    fem::DenseMatrix& imag() { return im; }
    fem::DenseMatrix const& imag() const { return im; }
    int NumRows() const { return re.Height(); }
    int NumCols() const { return re.Width(); }

    ComplexMatrix& operator+=(ComplexMatrix const& other);
    /// Multiplies by 1/d; d == 0 throws std::invalid_argument and changes nothing.
    ComplexMatrix& operator/=(double d);

private:
    fem::DenseMatrix re;
    fem::DenseMatrix im;
};

ComplexMatrix operator*(ComplexMatrix m, double s);
ComplexMatrix operator*(double s, ComplexMatrix m);
/// "re + imj" per entry, " " between entries, "\n" between rows, nothing after the last row.
std::ostream& operator<<(std::ostream& out, ComplexMatrix const& m);
