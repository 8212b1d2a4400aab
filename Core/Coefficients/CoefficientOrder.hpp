#pragma once
// Polynomial orders of engines built from others (CoefficientOrderTrait: −1 when an order is not known).
#include "Fem/fem/gridfunc.hpp"

#include <algorithm>

namespace ostrel {

/// Order of a product: the sum, −1 when either is −1.
inline int productOrder(int a, int b) {
    return a < 0 || b < 0 ? -1 : a + b;
}
/// Order of a sum: the larger, −1 when either is −1.
inline int sumOrder(int a, int b) {
    return a < 0 || b < 0 ? -1 : std::max(a, b);
}

/// The polynomial degree, over one element, of a scalar field's values (derivatives 0) or of its gradient
/// (derivatives 1), where it is exact: on a mesh of straight-sided triangles or tetrahedra the field is a
/// polynomial of its space's largest element order, and its gradient one order less. −1 elsewhere (curved
/// elements, quadrilaterals and hexahedra, vector elements, no field), where it is not a polynomial or not
/// one that the rules of that order integrate.
int fieldOrderOnAffineSimplices(fem::GridFunction const* gf, int derivatives);

} // namespace ostrel
