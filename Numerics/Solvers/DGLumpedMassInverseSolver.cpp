/*
 * Applies the inverse mass matrix of a discontinuous space, element by element. The lumped solver
 * stores the reciprocal of a diagonal, the block solver a dense inverse per element, and
 * makeInverseMassSolver picks between them and a tensor-product solver. Both solvers here evaluate
 * the coefficient in their constructor only, so a later change of the coefficient or the mesh
 * needs a new solver.
 */
#include "Numerics/Solvers/DGLumpedMassInverseSolver.hpp"

#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg_h1.hpp"
#include "Fem/fem/fe_base.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/fem/quadrature1d.hpp"
#include "Fem/fem/restriction.hpp"
#include "Fem/general/error.hpp"
#include "Numerics/Solvers/DGTensorMassInverseSolver.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace {
fem::Coefficient& mutableCoefficient(std::shared_ptr<fem::Coefficient const> const& c) {
    // The library's integrators take their coefficients by non-const reference; evaluation does not change
    // a coefficient.
    return const_cast<fem::Coefficient&>(*c);
}

bool isGaussLobattoTensor(fem::FiniteElementSpace const& space) {
    // A space without elements has no typical element; the null pointer passes through the cast
    // and the answer is false.
    fem::FiniteElement const* fe = space.GetNE() > 0 ? space.GetTypicalFE() : nullptr;
    auto const* tensor = dynamic_cast<fem::TensorBasisElement const*>(fe);
    return tensor && tensor->GetBasisType() == fem::BasisType::GaussLobatto;
}
} // namespace

DGLumpedMassInverseSolver::DGLumpedMassInverseSolver(fem::FiniteElementSpace& space,
                                                     std::shared_ptr<fem::Coefficient const> coefficient)
    : fem::Solver(space.GetTrueVSize()), coefficient(std::move(coefficient)) {
    // The member is tested, as the parameter of the same name has already been moved from.
    if (!this->coefficient)
        throw std::invalid_argument("DGLumpedMassInverseSolver: the coefficient is null.");
    fem::Mesh const& mesh = *space.GetMesh();
    bool const is_gll = isGaussLobattoTensor(space);
    bool const homogeneous = mesh.GetNumGeometries(mesh.Dimension()) == 1;
    FEM_VERIFY(is_gll && homogeneous,
               "DGLumpedMassInverseSolver requires a homogeneous tensor-product (quad/hex) mesh with a "
               "GaussLobatto nodal basis: GLL collocation gives a diagonal mass only then. Use the default "
               "consistent-mass path (do not enable TimeDomainMaxwellModel::setLumpedMass) otherwise.");
    fem::FiniteElement const& fe = *space.GetTypicalFE();
    int const p = fe.GetOrder();
    fem::IntegrationRules gll(0, fem::Quadrature1D::GaussLobatto);
    // A Gauss-Lobatto rule of p + 1 points is exact up to degree 2p - 1, so this request yields
    // the element's own nodes: p = 2 asks for degree 3 and gets 3 points per direction. Each basis
    // function is 1 at its node and 0 at the others, which removes the off-diagonal entries.
    fem::IntegrationRule const& rule = gll.Get(fe.GetGeomType(), 2 * p - 1);
    fem::BilinearForm mass(&space);
    mass.AddDomainIntegrator(new fem::MassIntegrator(mutableCoefficient(this->coefficient), &rule));
    mass.SetAssemblyLevel(fem::AssemblyLevel::PARTIAL);
    mass.Assemble();
    d.SetSize(space.GetTrueVSize());
    mass.AssembleDiagonal(d);
    for (int i = 0; i < d.Size(); ++i) {
        // Written as a negation so that a NaN, which fails every comparison, is refused as well.
        if (!(d(i) > 0.0) || !std::isfinite(d(i)))
            throw std::runtime_error(
                fmt::format("DGLumpedMassInverseSolver: the lumped mass is {} at dof {}; the "
                            "weight must be positive and finite everywhere.",
                            d(i), i));
        d(i) = 1.0 / d(i);
    }
}

// Works entry by entry, so x and y may be the same vector; y must already have the full size.
void DGLumpedMassInverseSolver::Mult(fem::Vector const& x, fem::Vector& y) const {
    int const n = d.Size();
    double const* dd = d.GetData();
    double const* xx = x.GetData();
    double* yy = y.GetData();
#pragma omp parallel for schedule(static)
    for (int i = 0; i < n; ++i)
        yy[i] = dd[i] * xx[i];
}

DGMassInverseSolver::DGMassInverseSolver(fem::FiniteElementSpace& space,
                                         std::shared_ptr<fem::Coefficient const> coefficient)
    : fem::Solver(space.GetTrueVSize()), coefficient(std::move(coefficient)), vdim(space.GetVDim()) {
    if (!this->coefficient) throw std::invalid_argument("DGMassInverseSolver: the coefficient is null.");
    // Lives only during construction, which is why its blocks are copied below.
    fem::DGMassInverse inverse(space, mutableCoefficient(this->coefficient),
                               isGaussLobattoTensor(space) ? fem::BasisType::GaussLobatto
                                                           : fem::BasisType::GaussLegendre);
    int const ne = space.GetNE();
    dofOffsets.assign(1, 0);
    blockOffsets.assign(1, 0);
    fem::Array<int> vdofs;
    for (int e = 0; e < ne; ++e) {
        space.GetElementVDofs(e, vdofs);
        dofs.insert(dofs.end(), vdofs.begin(), vdofs.end());
        dofOffsets.push_back(static_cast<int>(dofs.size()));
        // All components share one scalar block: 24 vdofs with vdim 3 give nd = 8 and a block of
        // 64 entries.
        int const nd = vdofs.Size() / vdim;
        blockOffsets.push_back(blockOffsets.back() + static_cast<std::size_t>(nd) * nd);
    }
    blocks.resize(blockOffsets.back());
    // Each element's block as the library holds it, scaled where elements share one.
    for (int e = 0; e < ne; ++e) {
        double scale = 1.0;
        double const* from = inverse.InverseBlock(e, scale);
        std::size_t const n = blockOffsets[e + 1] - blockOffsets[e];
        double* to = blocks.data() + blockOffsets[e];
        for (std::size_t k = 0; k < n; ++k)
            to[k] = from[k] * scale;
    }
}

void DGMassInverseSolver::Mult(fem::Vector const& x, fem::Vector& y) const {
    FEM_VERIFY(x.Size() == width,
               "DGMassInverseSolver::Mult: x has size " << x.Size() << ", expected " << width);
    y.SetSize(height);
    multMany(x.GetData(), y.GetData(), 1, 0);
}

// Applies the inverse to count vectors that start stride entries apart in x and in y. A single
// vector never uses the stride.
void DGMassInverseSolver::multMany(double const* x, double* y, int count, std::ptrdiff_t stride) const {
    int const ne = static_cast<int>(dofOffsets.size()) - 1;
    // Index v runs over components within vectors: with vdim 3, v = 4 is component 1 of vector 1.
    int const vectors = count * vdim;
    // Each element reads and writes only its own dofs, through a local copy (x may be y); its block is read
    // once for every vector and component, each of which sums in the same order as alone.
    fem::pa_detail::ForEach(ne, 2L * count * width, [&](int e) {
        int const* d = dofs.data() + dofOffsets[e];
        int const nd = (dofOffsets[e + 1] - dofOffsets[e]) / vdim;
        double const* block = blocks.data() + blockOffsets[e];
        std::size_t const n = static_cast<std::size_t>(vectors) * nd;
        // Up to 2048 gathered values fit the stack buffer, whose second half holds the results;
        // larger elements or batches use the heap.
        constexpr std::size_t kLocal = 2048;
        double local[2 * kLocal];
        std::vector<double> wide;
        double* xe = local;
        if (n > kLocal) {
            wide.resize(2 * n);
            xe = wide.data();
        }
        double* ye = xe + n;
        for (int v = 0; v < vectors; ++v) {
            int const* dc = d + (v % vdim) * nd;
            double const* from = x + (v / vdim) * stride;
            for (int i = 0; i < nd; ++i) {
                xe[v * nd + i] = from[dc[i]];
                ye[v * nd + i] = 0.0;
            }
        }
        // The block is stored by columns. Adding column j times entry j to every vector before
        // moving on reads the block once, however many vectors there are.
        for (int j = 0; j < nd; ++j) {
            double const* col = block + static_cast<std::size_t>(nd) * j;
            for (int v = 0; v < vectors; ++v) {
                double const xj = xe[v * nd + j];
                double* out = ye + v * nd;
                for (int i = 0; i < nd; ++i)
                    out[i] += col[i] * xj;
            }
        }
        // Results are assigned, not added, because elements of a discontinuous space share no
        // dofs.
        for (int v = 0; v < vectors; ++v) {
            int const* dc = d + (v % vdim) * nd;
            double* to = y + (v / vdim) * stride;
            for (int i = 0; i < nd; ++i)
                to[dc[i]] = ye[v * nd + i];
        }
    });
}

std::shared_ptr<fem::Solver> makeInverseMassSolver(fem::FiniteElementSpace& space,
                                                   std::shared_ptr<fem::Coefficient const> coefficient,
                                                   bool lumped) {
    if (!coefficient) throw std::invalid_argument("makeInverseMassSolver: the weight coefficient is null.");
    if (lumped) return std::make_shared<DGLumpedMassInverseSolver>(space, std::move(coefficient));
    // The coefficient is copied here, not moved, since the fallback below still needs it when the
    // tensor solver reports that it is not exact.
    auto tensor = std::make_shared<DGTensorMassInverseSolver>(space, coefficient);
    if (tensor->isExact()) return tensor;
    return std::make_shared<DGMassInverseSolver>(space, std::move(coefficient));
}
