#pragma once
// The boundary-face terms of a virtual air gap: a thin layer of air of length g(x) along boundary faces Γ
// that is not meshed. The gap's reluctance enters through
//
//   a(u, v) = ∫_Γ g·ν0 (∇×u)·(∇×v) dΓ,
//
// the curls being those of the volume element that owns the face (not a tangential trace), so flux that
// crosses the gap obliquely adds ν0·g·|B|², tangential part included.
//
//   LhsForm       the bilinear form of the system matrix (a boundary-face form);
//   ResidualForm  −a(A, v) at the model's present potential A, the same term in the Newton residual of
//                 the A formulation (the library collects residuals of element and boundary integrators
//                 only, not of boundary-face ones).
//
// A negative or non-finite g met at an evaluation point is refused there (std::runtime_error naming the
// condition that owns the gap).
#include "Core/Weakforms/WeakForm.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/gridfunc.hpp"

#include <memory>
#include <string>

namespace ostrel::Electromagnetics::TimeDomainMagnetic::VirtualAirGapForms {

/// ν0 = 1/μ0.
inline constexpr double nu0 = 795774.7150262763;

/// g·ν0 of a reentrant scalar g, refusing g < 0 or non-finite at the point, naming `owner`.
std::shared_ptr<fem::Coefficient const> gap_reluctance(std::shared_ptr<fem::Coefficient const> gap,
                                                       std::string owner);

class LhsForm : public BilinearFormTrait {
public:
    /// A null or non-reentrant gap length is refused.
    LhsForm(Marker const& marker, std::shared_ptr<fem::Coefficient const> const& gapLength,
            std::string owner = "VirtualAirGapForms::LhsForm");
    ~LhsForm() override;

    /// The residual side is carried by ResidualForm: this changes nothing.
    void enableNewtonResidualContribution(bool) override {}
    /// Hands the integrator over once; null afterwards.
    fem::BilinearFormIntegrator* getIntegrator() override;
    std::shared_ptr<fem::Coefficient const> const& getCoefficient() const { return coefficient; }

private:
    std::shared_ptr<fem::Coefficient const> coefficient;
    fem::BilinearFormIntegrator* integrator = nullptr;
};

class ResidualForm : public LinearFormTrait {
public:
    /// `potential` must outlive the form (the model's A).
    ResidualForm(Marker const& marker, std::shared_ptr<fem::Coefficient const> const& gapLength,
                 fem::GridFunction const& potential, std::string owner = "VirtualAirGapForms::ResidualForm");
    ~ResidualForm() override;

    fem::LinearFormIntegrator* getIntegrator() override;

private:
    std::shared_ptr<fem::Coefficient const> coefficient;
    fem::LinearFormIntegrator* integrator = nullptr;
};

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic::VirtualAirGapForms
