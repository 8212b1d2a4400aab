#pragma once
// The Newton term of a temperature-dependent conductivity, ∫ (dκ/dT) δT ∇T·∇v, with the vector
// coefficient q = (dκ/dT) ∇T:
//   consistent (Symmetric = false):  A(k, l) = ∫ (∇φ_k · q) φ_l        (row k test, column l trial)
//   symmetric part (Symmetric = true): ½ ∫ (∇φ_k · q) φ_l + (∇φ_l · q) φ_k
// Elements are integrated with the integrator's own rule when one is set, else with its default rule,
// the rule every assembly path of the form uses.
#include "Core/Weakforms/GeneralForms.hpp"
#include "Fem/fem/bilininteg.hpp"

#include <memory>

class WeakFormManager;
class Marker;

namespace ostrel::Models::Thermal {

class SolidTemperatureModel;

template <bool Symmetric>
class KappaNewtonIntegratorT : public fem::BilinearFormIntegrator {
public:
    explicit KappaNewtonIntegratorT(fem::VectorCoefficient& q) : q(&q) {}
    void AssembleElementMatrix(fem::FiniteElement const& el, fem::ElementTransformation& trans,
                               fem::DenseMatrix& elmat) override;

private:
    fem::VectorCoefficient* q; // not owned: the form holds it
};

using KappaNewtonForm = ostrel::Core::WeakForms::GeneralBilinearForm<KappaNewtonIntegratorT<false>, 0, false>;
using KappaNewtonSymmetricForm =
    ostrel::Core::WeakForms::GeneralBilinearForm<KappaNewtonIntegratorT<true>, 0, false>;

/// Adds the Newton form on the marker: q = dκ/dT · ∇T, consistent or symmetric by the model's solver.
void add_kappa_newton_form(WeakFormManager& manager, Marker const& marker, SolidTemperatureModel const& model,
                           std::shared_ptr<fem::Coefficient const> dkappa_dT);

} // namespace ostrel::Models::Thermal

namespace ostrel::Core::WeakForms {
template <>
struct CeedOperatorKindOf<ostrel::Models::Thermal::KappaNewtonIntegratorT<false>>
    : CeedOperatorKindIs<CeedOperatorKind::DiffusionNewtonTangent> {};
template <>
struct CeedOperatorKindOf<ostrel::Models::Thermal::KappaNewtonIntegratorT<true>>
    : CeedOperatorKindIs<CeedOperatorKind::DiffusionNewtonTangentSymmetric> {};
} // namespace ostrel::Core::WeakForms
