#pragma once
// A boundary load that injects one ampere through a marked boundary, spread evenly over its area:
// ∫ (±1/area)·v over the marked faces, + on an inflow terminal, − on an outflow terminal.
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Weakforms/WeakForm.hpp"

#include <memory>

class UnitCurrentBoundaryForm : public LinearFormTrait {
public:
    /// The area must be a positive finite number (the measured area of the terminal).
    UnitCurrentBoundaryForm(Marker const& marker, double area, bool inflow);
    ~UnitCurrentBoundaryForm() override;

    /// Hands the integrator over (the caller owns it); null on a second call. The coefficient stays
    /// with the form, which must outlive the assembly.
    fem::LinearFormIntegrator* getIntegrator() override { return integrator.release(); }

    /// The current density on the faces: +1/area for inflow, −1/area for outflow.
    double getCurrentDensity() const { return value; }

private:
    double value;
    std::shared_ptr<CffConstantScalar::CffEngine> density;
    std::unique_ptr<fem::BoundaryLFIntegrator> integrator;
};
