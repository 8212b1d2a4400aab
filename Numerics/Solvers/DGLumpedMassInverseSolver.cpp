#include "Numerics/Solvers/DGLumpedMassInverseSolver.hpp"

#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg_h1.hpp"
#include "Fem/fem/fe_base.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/fem/quadrature1d.hpp"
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
    fem::FiniteElement const* fe = space.GetNE() > 0 ? space.GetTypicalFE() : nullptr;
    auto const* tensor = dynamic_cast<fem::TensorBasisElement const*>(fe);
    return tensor && tensor->GetBasisType() == fem::BasisType::GaussLobatto;
}
} // namespace

DGLumpedMassInverseSolver::DGLumpedMassInverseSolver(fem::FiniteElementSpace& space,
                                                     std::shared_ptr<fem::Coefficient const> coefficient)
    : fem::Solver(space.GetTrueVSize()), coefficient(std::move(coefficient)) {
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
    fem::IntegrationRule const& rule = gll.Get(fe.GetGeomType(), 2 * p - 1);
    fem::BilinearForm mass(&space);
    mass.AddDomainIntegrator(new fem::MassIntegrator(mutableCoefficient(this->coefficient), &rule));
    mass.SetAssemblyLevel(fem::AssemblyLevel::PARTIAL);
    mass.Assemble();
    d.SetSize(space.GetTrueVSize());
    mass.AssembleDiagonal(d);
    for (int i = 0; i < d.Size(); ++i) {
        if (!(d(i) > 0.0) || !std::isfinite(d(i)))
            throw std::runtime_error(
                fmt::format("DGLumpedMassInverseSolver: the lumped mass is {} at dof {}; the "
                            "weight must be positive and finite everywhere.",
                            d(i), i));
        d(i) = 1.0 / d(i);
    }
}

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
    : fem::Solver(space.GetTrueVSize()), coefficient(std::move(coefficient)),
      inverse(space, mutableCoefficient(this->coefficient),
              isGaussLobattoTensor(space) ? fem::BasisType::GaussLobatto : fem::BasisType::GaussLegendre) {
    inverse.SetAbsTol(1e-12);
    inverse.SetRelTol(1e-12);
}

std::shared_ptr<fem::Solver> makeInverseMassSolver(fem::FiniteElementSpace& space,
                                                   std::shared_ptr<fem::Coefficient const> coefficient,
                                                   bool lumped) {
    if (!coefficient) throw std::invalid_argument("makeInverseMassSolver: the weight coefficient is null.");
    if (lumped) return std::make_shared<DGLumpedMassInverseSolver>(space, std::move(coefficient));
    auto tensor = std::make_shared<DGTensorMassInverseSolver>(space, coefficient);
    if (tensor->isExact()) return tensor;
    return std::make_shared<DGMassInverseSolver>(space, std::move(coefficient));
}
