#pragma once
// Three-component complex vector: time-harmonic field values and far-field patterns. Its JSON form is an
// object "X", "Y", "Z" of {"Real", "Imag"} pairs, read by the tables through the JSON library.
#include "Fem/linalg/complex_vector.hpp"

#include <nlohmann/json.hpp>

#include <complex>
#include <ostream>

class ComplexFixedVector : public fem::ComplexVector {
public:
    ComplexFixedVector();
    ComplexFixedVector(std::complex<double> x, std::complex<double> y, std::complex<double> z);
};

/// s times each component.
ComplexFixedVector operator*(std::complex<double> s, ComplexFixedVector const& v);

/// "[a + b j, ...]": the real part, the sign of the imaginary part and its magnitude.
std::ostream& operator<<(std::ostream& out, ComplexFixedVector const& v);

void to_json(nlohmann::json& json, ComplexFixedVector const& v);
/// Reads all six numbers before setting anything, so a failed read leaves the vector unchanged.
void from_json(nlohmann::json const& json, ComplexFixedVector& v);
