#pragma once
// The L2 norm of the curl of a field of an H(curl) space, ||curl u||² = uᵀ C u with C the curl-curl
// matrix of unit coefficient. The magnetic models measure their nonlinear iterations by it: the change of
// B = curl A has no gradient part, which an ungauged vector potential carries and each iterative solve
// moves, so it converges where the change of A floors.
//
// The T-Ω models measure theirs by the change of H = T + H_s − ∇Ω against H, each squared norm an
// integral over the mesh of a field given as a coefficient (squared_field_norm).
#include <cstdint>
#include <memory>

namespace fem {
class FiniteElementSpace;
class Mesh;
class SparseMatrix;
class Vector;
class VectorCoefficient;
} // namespace fem

namespace ostrel::Electromagnetics {

class CurlNorm {
public:
    CurlNorm();
    ~CurlNorm();
    CurlNorm(CurlNorm const&) = delete;
    CurlNorm& operator=(CurlNorm const&) = delete;

    /// ∫ |curl u|² over the space's mesh for the grid-function values u (local dofs of the space). The
    /// matrix is assembled on the first call and again after the space changed (another space, a new
    /// sequence, another size).
    double squared(fem::FiniteElementSpace& space, fem::Vector const& u);

private:
    std::unique_ptr<fem::SparseMatrix> matrix;
    fem::FiniteElementSpace const* space = nullptr;
    long sequence = -1;
    int size = -1;
};

/// ∫ |v|² over the mesh's elements for a vector coefficient v (evaluated reentrantly), with the quadrature
/// rule of order 2·order + 2 of each element.
double squared_field_norm(fem::Mesh& mesh, fem::VectorCoefficient const& field, int order);

} // namespace ostrel::Electromagnetics
