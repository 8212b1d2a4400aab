#pragma once
// The L2 norm of the curl of a field of an H(curl) space, ||curl u||² = uᵀ C u with C the curl-curl
// matrix of unit coefficient. The magnetic models measure their nonlinear iterations by it: the change of
// B = curl A has no gradient part, which an ungauged vector potential carries and each iterative solve
// moves, so it converges where the change of A floors.
#include <cstdint>
#include <memory>

namespace fem {
class FiniteElementSpace;
class SparseMatrix;
class Vector;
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

} // namespace ostrel::Electromagnetics
