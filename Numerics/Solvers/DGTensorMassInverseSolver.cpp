/*
 * Inverts a coefficient-weighted mass matrix on hexahedra with one small 1-D matrix and one scale
 * per element, instead of a dense block per element. The constructor tests each condition this
 * shortcut needs and returns at the first that fails, leaving exact_ false; Mult refuses to run in
 * that state, so callers ask isExact() first. Mult gathers an element's values in lexicographic
 * order, runs the kernel compiled for that size and scatters the result back through the same map.
 * The coefficient is sampled only during construction, so a later change to it needs a new solver.
 */
#include "Numerics/Solvers/DGTensorMassInverseSolver.hpp"

#include "Core/Machine/Threads.hpp"
#include "Fem/fem/fe_base.hpp"
#include "Fem/fem/geom.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/mesh/mesh.hpp"

#include <cmath>

namespace {

/// y_e = s N (x) N (x) N x_e on P^3 values whose first index runs fastest.
template <int P>
void applyElement(const double* N, double scale, const double* x, double* y) {
    // Three passes of P^4 multiply-adds replace a dense product of P^6: for P = 4 that is 768
    // instead of 4096. N is column-major, so N[a + P * i] is row a, column i.
    double t1[P * P * P], t2[P * P * P];
    for (int c = 0; c < P; ++c)
        for (int b = 0; b < P; ++b)
            for (int a = 0; a < P; ++a) {
                double s = 0.0;
                for (int i = 0; i < P; ++i)
                    s += N[a + P * i] * x[i + P * (b + P * c)];
                t1[a + P * (b + P * c)] = s;
            }
    for (int c = 0; c < P; ++c)
        for (int b = 0; b < P; ++b)
            for (int a = 0; a < P; ++a) {
                double s = 0.0;
                for (int j = 0; j < P; ++j)
                    s += N[b + P * j] * t1[a + P * (j + P * c)];
                t2[a + P * (b + P * c)] = s;
            }
    // The scale enters only in this last pass, once per output value.
    for (int c = 0; c < P; ++c)
        for (int b = 0; b < P; ++b)
            for (int a = 0; a < P; ++a) {
                double s = 0.0;
                for (int k = 0; k < P; ++k)
                    s += N[c + P * k] * t2[a + P * (b + P * k)];
                y[a + P * (b + P * c)] = scale * s;
            }
}

using Kernel = void (*)(const double*, double, const double*, double*);

// P is the number of nodes per direction, order + 1. The cases 2 to 6 must match the orders 1 to 5
// the constructor admits, because Mult calls the returned pointer without testing it for null.
Kernel kernelFor(int P) {
    switch (P) {
    case 2:
        return &applyElement<2>;
    case 3:
        return &applyElement<3>;
    case 4:
        return &applyElement<4>;
    case 5:
        return &applyElement<5>;
    case 6:
        return &applyElement<6>;
    default:
        return nullptr;
    }
}

double maxAbs(const fem::DenseMatrix& m) {
    double largest = 0.0;
    for (int j = 0; j < m.Width(); ++j)
        for (int i = 0; i < m.Height(); ++i)
            largest = std::max(largest, std::abs(m(i, j)));
    return largest;
}

} // namespace

DGTensorMassInverseSolver::DGTensorMassInverseSolver(fem::FiniteElementSpace& space,
                                                     std::shared_ptr<const fem::Coefficient> coefficient)
    : fem::Solver(space.GetTrueVSize()), coefficient_(std::move(coefficient)) {
    FEM_VERIFY(coefficient_ != nullptr, "DGTensorMassInverseSolver: no coefficient");
    fem::Mesh& mesh = *space.GetMesh();
    ne_ = mesh.GetNE();
    // An element-free mesh counts as exact. p_ stays 0 here, which is why Mult returns before it
    // looks up a kernel.
    if (ne_ == 0) {
        exact_ = true;
        return;
    }
    const int dim = mesh.Dimension();
    const fem::FiniteElement* fe = space.GetTypicalFE();
    const auto* tensor = dynamic_cast<const fem::TensorBasisElement*>(fe);
    if (mesh.GetNumGeometries(dim) != 1 || !tensor || fe->GetGeomType() != fem::Geometry::CUBE ||
        space.GetVDim() != 1)
        return;
    const int order = fe->GetOrder();
    if (order < 1 || order > 5) return;
    const int P = order + 1;
    const int D = P * P * P;
    fem::Array<int> dofs;
    // Mult finds element e at offset e * D, so the dofs must be numbered consecutively element by
    // element. With P = 3, D is 27 and element 2 must own exactly dofs 54 to 80.
    for (int e = 0; e < ne_; ++e) {
        space.GetElementDofs(e, dofs);
        if (dofs.Size() != D) return;
        for (int k = 0; k < D; ++k)
            if (dofs[k] != e * D + k) return;
    }
    // A map whose size is not D is taken to mean that the native order is already lexicographic.
    const fem::Array<int>& map = tensor->GetDofMap();
    lexicographic_.resize(static_cast<std::size_t>(D));
    for (int k = 0; k < D; ++k)
        lexicographic_[static_cast<std::size_t>(k)] = map.Size() == D ? map[k] : k;
    // Mult uses these entries as indices without further checks, so one outside 0 to D - 1 ends
    // the set-up.
    for (const int native : lexicographic_)
        if (native < 0 || native >= D) return;

    // The 1-D mass matrix of the element's basis, exactly integrated, and its inverse.
    const fem::Poly_1D::Basis& basis = tensor->GetBasis1D();
    // The product of two basis polynomials of degree order has degree 2 * order, which sets the
    // accuracy asked of the rule.
    const fem::IntegrationRule& segment = fem::IntRules.Get(fem::Geometry::SEGMENT, 2 * order);
    fem::DenseMatrix M1(P, P);
    M1 = 0.0;
    fem::Vector phi(P);
    for (int q = 0; q < segment.GetNPoints(); ++q) {
        const fem::IntegrationPoint& ip = segment.IntPoint(q);
        basis.Eval(ip.x, phi);
        for (int b = 0; b < P; ++b)
            for (int a = 0; a < P; ++a)
                M1(a, b) += ip.weight * phi(a) * phi(b);
    }
    fem::DenseMatrixInverse inverse(M1);
    fem::DenseMatrix N(P, P);
    inverse.GetInverseMatrix(N);
    inverse1D_.assign(N.Data(), N.Data() + P * P);

    const fem::IntegrationRule& cube = fem::IntRules.Get(fem::Geometry::CUBE, 2 * order);
    scales_.resize(static_cast<std::size_t>(ne_));
    fem::IsoparametricTransformation T;
    fem::DenseMatrix J0, difference;
    // One scale can stand for the whole element only if the Jacobian and the coefficient are
    // constant over it, so both are compared at every quadrature point with their values at the
    // first.
    for (int e = 0; e < ne_; ++e) {
        mesh.GetElementTransformation(e, &T);
        double w0 = 0.0, c0 = 0.0;
        for (int k = 0; k < cube.GetNPoints(); ++k) {
            const fem::IntegrationPoint& ip = cube.IntPoint(k);
            T.SetIntPoint(&ip);
            const double c = const_cast<fem::Coefficient&>(*coefficient_).Eval(T, ip);
            if (!std::isfinite(c)) return;
            if (k == 0) {
                J0 = T.Jacobian();
                w0 = T.Weight();
                c0 = c;
                continue;
            }
            difference = T.Jacobian();
            difference -= J0;
            // Both tolerances are relative: with c0 = 2 a deviation of up to 2e-12 passes.
            if (maxAbs(difference) > 1e-12 * maxAbs(J0) || std::abs(c - c0) > 1e-12 * std::abs(c0)) return;
        }
        // Written as a negation so that a NaN weight is refused along with zero and negative ones.
        if (!(w0 > 0.0) || c0 == 0.0) return;
        // A weight of 0.125 and a coefficient of 2 give a scale of 4.
        scales_[static_cast<std::size_t>(e)] = 1.0 / (w0 * c0);
    }
    p_ = P;
    exact_ = true;
}

void DGTensorMassInverseSolver::Mult(const fem::Vector& x, fem::Vector& y) const {
    FEM_VERIFY(exact_, "DGTensorMassInverseSolver applied on a mesh it does not support (see isExact()).");
    FEM_VERIFY(x.Size() == Height(),
               "DGTensorMassInverseSolver::Mult: x of size " << x.Size() << ", expected " << Height());
    y.SetSize(Height());
    if (ne_ == 0) return;
    const Kernel kernel = kernelFor(p_);
    const int D = p_ * p_ * p_;
    const double* N = inverse1D_.data();
    // Each element writes only its own D entries of y, so the elements can be processed in any
    // order.
    ostrel::Threads::blocked_for(
        ne_, [D] { return std::pair<std::vector<double>, std::vector<double>>(D, D); },
        [&](auto& buffers, std::int64_t e) {
            auto& [in, out] = buffers;
            const double* xe = x.GetData() + e * D;
            double* ye = y.GetData() + e * D;
            // The element's input is copied out before its output is written, so x and y may be
            // the same vector.
            for (int k = 0; k < D; ++k)
                in[static_cast<std::size_t>(k)] = xe[lexicographic_[static_cast<std::size_t>(k)]];
            kernel(N, scales_[static_cast<std::size_t>(e)], in.data(), out.data());
            for (int k = 0; k < D; ++k)
                ye[lexicographic_[static_cast<std::size_t>(k)]] = out[static_cast<std::size_t>(k)];
        });
}
