#pragma once
// The first-order homogenisation of the eddy currents inside the sheets of a laminated core. A sheet of
// thickness d and conductivity σ in a field that changes as ∂B/∂t carries in-sheet currents whose
// average effect on the stack is an extra field (σ d²/12) ∂B/∂t; with backward Euler in time the
// magnetic equation gains
//   matrix    p (curl u, curl v)
//   residual  −p (B − B_old, curl v),     p = d² σ / (12 Δt),  B = curl A, B_old = curl A_old,
// where σ is the sheet conductivity (the same σ the in-sheet loss σ d² |∂B/∂t|²/12 uses, so the
// energy the term removes is the loss it reports). Δt is read from the simulation's unsteady runner
// whenever p is evaluated (a shortened last step is followed); without one p is 0.
//
//   makePrefactor  the coefficient p
//   LhsForm        p (curl u, curl v)
//   RhsForm1       (p B_old, curl v), the previous step's share of the residual
//   RhsForm2       (−p B, curl v), the current iterate's share
// Building any of them requires the simulation's runner to be an unsteady runner ("NeedsA failed."
// otherwise). The laminated-core material folds the same term into one curl-curl form with the
// Newton-residual and auxiliary-source flags.
#include "Core/Weakforms/WeakForm.hpp"

#include <memory>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

class TimeDomainMagneticModel;

namespace LaminationFirstOrderHomogenizationForms {

struct Parameters {
    /// d at a point (m).
    std::shared_ptr<fem::Coefficient const> laminationThickness;
    /// σ of one sheet at a point (S/m).
    std::shared_ptr<fem::Coefficient const> sheetConductivity;
    /// The model whose flux densities the right-hand sides use.
    TimeDomainMagneticModel const& model;
};

/// p = d·d·σ/(12 Δt); refuses null engines (std::invalid_argument) and a runner that is not unsteady.
std::shared_ptr<fem::Coefficient const> makePrefactor(Parameters const& parameters);

class LhsForm : public BilinearFormTrait {
public:
    LhsForm(Marker const& marker, Parameters const& parameters);
    ~LhsForm() override;
    /// The residual of this term is RhsForm1 + RhsForm2: asking for it is reported on standard error
    /// and changes nothing.
    void enableNewtonResidualContribution(bool on) override;
    /// Handed over once; null afterwards.
    fem::BilinearFormIntegrator* getIntegrator() override;

private:
    std::shared_ptr<fem::Coefficient const> prefactor;
    std::unique_ptr<fem::BilinearFormIntegrator> integrator;
};

class RhsForm1 : public LinearFormTrait {
public:
    RhsForm1(Marker const& marker, Parameters const& parameters);
    ~RhsForm1() override;
    fem::LinearFormIntegrator* getIntegrator() override;

private:
    std::shared_ptr<fem::VectorCoefficient const> load;
    std::unique_ptr<fem::LinearFormIntegrator> integrator;
};

class RhsForm2 : public LinearFormTrait {
public:
    RhsForm2(Marker const& marker, Parameters const& parameters);
    ~RhsForm2() override;
    fem::LinearFormIntegrator* getIntegrator() override;

private:
    std::shared_ptr<fem::VectorCoefficient const> load;
    std::unique_ptr<fem::LinearFormIntegrator> integrator;
};

} // namespace LaminationFirstOrderHomogenizationForms

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
