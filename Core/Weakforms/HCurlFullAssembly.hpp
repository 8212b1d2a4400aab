#pragma once
// Fast H(curl) integrators: drop-in subclasses of the library's curl-curl, H(curl) mass and H(curl)
// load integrators that compute the same quantities
//   curl-curl   A_e(j, l) = ∫ curl φ_l · Q curl φ_j,      C = Ĉ Jᵀ / det J
//   mass        M_e(j, l) = ∫ φ_l · Q φ_j,                V = R̂ J⁻¹
//   loads       b_e(j)    = ∫ F · φ_j  and  ∫ F · curl φ_j
// (Q a scalar, diagonal or full matrix coefficient, none meaning 1; the measure is |det J| dx̂),
// with the reference values read once per element type and rule from the element's shared
// dof-to-quadrature table, the Jacobian of an affine element evaluated once per element and rule,
// and an OpenMP element-assembly kernel for 3-D Nédélec spaces with a scalar coefficient or none.
// Every operation falls back to its base class when its conditions are not met.
//
// The affine geometry is kept in a per-thread cache, keyed by the mesh (identity and sequence), the
// element number, the rule and the element's node positions, so refinement, motion or a second
// mesh never reuse a stale Jacobian.
#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/lininteg.hpp"

namespace ostrel::Core::WeakForms::detail {

/// ∫ F · v on Nédélec elements (any dimension, also boundary traces) from the shared shape table.
class VectorFEDomainLFIntegratorFA : public fem::VectorFEDomainLFIntegrator {
public:
    explicit VectorFEDomainLFIntegratorFA(fem::VectorCoefficient& F)
        : fem::VectorFEDomainLFIntegrator(F), load_(&F) {}

    using fem::VectorFEDomainLFIntegrator::AssembleRHSElementVect;
    void AssembleRHSElementVect(const fem::FiniteElement& el, fem::ElementTransformation& Tr,
                                fem::Vector& elvect) override;

private:
    fem::VectorCoefficient* load_; // not owned; the base keeps its own copy private
};

/// ∫ F · curl v on 3-D Nédélec elements from the shared curl table.
class VectorFEDomainLFCurlIntegratorFA : public fem::VectorFEDomainLFCurlIntegrator {
public:
    explicit VectorFEDomainLFCurlIntegratorFA(fem::VectorCoefficient& F)
        : fem::VectorFEDomainLFCurlIntegrator(F), load_(&F) {}

    using fem::VectorFEDomainLFCurlIntegrator::AssembleRHSElementVect;
    void AssembleRHSElementVect(const fem::FiniteElement& el, fem::ElementTransformation& Tr,
                                fem::Vector& elvect) override;

private:
    fem::VectorCoefficient* load_; // not owned; the base keeps its own copy private
};

/// ∫ Q curl u · curl v with a fast element matrix on 3-D Nédélec elements and an OpenMP
/// element-assembly kernel for a scalar coefficient or none.
class CurlCurlIntegratorFA : public fem::CurlCurlIntegrator {
public:
    using fem::CurlCurlIntegrator::CurlCurlIntegrator;

    void AssembleElementMatrix(const fem::FiniteElement& el, fem::ElementTransformation& Trans,
                               fem::DenseMatrix& elmat) override;
    /// Element blocks of all elements (n² each, row-major, block e at n²·e), written or added.
    void AssembleEA(const fem::FiniteElementSpace& fes, fem::Vector& ea, const bool add = true) override;
};

/// ∫ Q u · v with a fast element matrix on Nédélec elements and an OpenMP element-assembly
/// kernel for 3-D Nédélec spaces with a scalar coefficient or none.
class VectorFEMassIntegratorFA : public fem::VectorFEMassIntegrator {
public:
    using fem::VectorFEMassIntegrator::VectorFEMassIntegrator;

    void AssembleElementMatrix(const fem::FiniteElement& el, fem::ElementTransformation& Trans,
                               fem::DenseMatrix& elmat) override;
    void AssembleEA(const fem::FiniteElementSpace& fes, fem::Vector& ea, const bool add = true) override;
};

/// The library's diffusion integrator under the name the general forms map to the matrix-free
/// diffusion operator.
class DiffusionIntegratorFA : public fem::DiffusionIntegrator {
public:
    using fem::DiffusionIntegrator::DiffusionIntegrator;
};

/// The library's scalar mass integrator under the name the general forms map to the matrix-free
/// mass operator.
class MassIntegratorFA : public fem::MassIntegrator {
public:
    using fem::MassIntegrator::MassIntegrator;
};

/// How often the calling thread's affine geometry cache has been refilled (a new key was met).
/// For tests of the cache.
unsigned long affineGeometryCacheRefills();

} // namespace ostrel::Core::WeakForms::detail
