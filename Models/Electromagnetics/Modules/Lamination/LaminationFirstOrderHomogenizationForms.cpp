/*
 * Supplies the in-sheet eddy-current term as one matrix form and two load forms that share the
 * same formula for the coefficient p. Every form builds its own p through makePrefactor, which
 * also insists on an unsteady runner. LhsForm puts p straight into a curl-curl integrator, while
 * the load forms first multiply it by a signed flux density. The integrators refer to coefficients
 * owned by the forms, so a form must outlive the integrator it hands over.
 */
#include "Models/Electromagnetics/Modules/Lamination/LaminationFirstOrderHomogenizationForms.hpp"

#include "Base/Traits/NeedsA.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Common/Assert.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Simulation.hpp"
#include "Fem/fem/bilininteg_vecfe.hpp"
#include "Fem/fem/lininteg_vecfe.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/MagneticFluxFields.hpp"

#include <stdexcept>

namespace ostrel::Electromagnetics::TimeDomainMagnetic::LaminationFirstOrderHomogenizationForms {

namespace {

/// The present step size of the simulation's unsteady runner; 0 without one.
double laminationTimeStep() {
    if (!Simulation::hasInstance()) return 0.0;
    // A null runner and a runner of another type both give a null pointer here, so both end in a
    // step size of 0.
    auto const* runner = dynamic_cast<UnsteadyRunner const*>(Simulation::getInstance()->getRunner());
    return runner ? runner->getTimeStepSize() : 0.0;
}

// The strict counterpart of laminationTimeStep: where that one falls back to 0, this one throws.
// The null test comes first because NeedsA is given a dereferenced runner.
void requireUnsteadyRunner() {
    if (!Simulation::hasInstance()) throw ApplicationException("NeedsA failed.");
    RunnerTrait const* runner = Simulation::getInstance()->getRunner();
    if (!runner) throw ApplicationException("NeedsA failed.");
    NeedsA<UnsteadyRunner>(*runner);
}

/// p = d·d·σ/(12 Δt), Δt read at each evaluation (0 without an unsteady runner or with Δt = 0).
class CffPrefactor : public ostrel::ScalarEngine<CffPrefactor> {
public:
    CffPrefactor(std::shared_ptr<fem::Coefficient const> thickness,
                 std::shared_ptr<fem::Coefficient const> sigma)
        : thickness(std::move(thickness)), sigma(std::move(sigma)) {
        // Must precede the re-entrancy checks below, which dereference both pointers.
        if (!this->thickness || !this->sigma)
            throw std::invalid_argument(
                "LaminationFirstOrderHomogenizationForms: the lamination thickness and the "
                "sheet conductivity engines must not be null.");
        ostrel::require_reentrant(*this->thickness, "LaminationFirstOrderHomogenizationForms");
        ostrel::require_reentrant(*this->sigma, "LaminationFirstOrderHomogenizationForms");
    }
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double const dt = laminationTimeStep();
        // Also catches a NaN or negative step, and returns before either coefficient is evaluated,
        // so there is no division by zero.
        if (!(dt > 0.0)) return 0.0;
        double const d = const_cast<fem::Coefficient&>(*thickness).Eval(T, ip);
        double const s = const_cast<fem::Coefficient&>(*sigma).Eval(T, ip);
        // With d = 0.5e-3, s = 2e6 and dt = 1e-3, d² is 2.5e-7 and p is 0.5/0.012, about 41.7.
        // Halving dt doubles p.
        return (d * d) * (s * (1.0 / (12.0 * dt)));
    }

private:
    std::shared_ptr<fem::Coefficient const> thickness, sigma;
};

/// factor·p·B of a flux-density engine.
class CffPrefactorTimesFlux : public ostrel::VectorEngine<CffPrefactorTimesFlux> {
public:
    CffPrefactorTimesFlux(std::shared_ptr<fem::Coefficient const> prefactor,
                          std::shared_ptr<fem::VectorCoefficient const> flux, double factor)
        : VectorEngine(3), prefactor(std::move(prefactor)), flux(std::move(flux)), factor(factor) {}
    void evaluate(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double const s = factor * const_cast<fem::Coefficient&>(*prefactor).Eval(T, ip);
        // Eval fills V with the flux density, which is then scaled in place. The flux is evaluated
        // even when the prefactor is 0.
        const_cast<fem::VectorCoefficient&>(*flux).Eval(V, T, ip);
        V *= s;
    }

private:
    std::shared_ptr<fem::Coefficient const> prefactor;
    std::shared_ptr<fem::VectorCoefficient const> flux;
    // Carries the sign of the load: 1.0 in RhsForm1, -1.0 in RhsForm2.
    double factor;
};

} // namespace

std::shared_ptr<fem::Coefficient const> makePrefactor(Parameters const& parameters) {
    // Constructed before the runner is checked, so null engines are reported first when both
    // conditions fail.
    auto prefactor =
        std::make_shared<CffPrefactor const>(parameters.laminationThickness, parameters.sheetConductivity);
    requireUnsteadyRunner();
    return prefactor;
}

// The integrator takes a reference to *prefactor, so prefactor has to stay declared before
// integrator: members are initialised in declaration order and destroyed in reverse.
LhsForm::LhsForm(Marker const& marker, Parameters const& parameters)
    : BilinearFormTrait(marker, false), prefactor(makePrefactor(parameters)),
      integrator(std::make_unique<fem::CurlCurlIntegrator>(const_cast<fem::Coefficient&>(*prefactor))) {}

LhsForm::~LhsForm() = default;

void LhsForm::enableNewtonResidualContribution(bool on) {
    if (on)
        assert_with_message(false, "LaminationFirstOrderHomogenizationForms::LhsForm: Newton residual not "
                                   "implemented; the residual is built from RhsForm1 + RhsForm2.");
}

fem::BilinearFormIntegrator* LhsForm::getIntegrator() {
    // Ownership passes to the caller, but the coefficient the integrator refers to stays with this
    // form.
    return integrator.release();
}

// Takes the flux density of the previous step with factor +1. As in LhsForm, load must be declared
// before the integrator that refers to it.
RhsForm1::RhsForm1(Marker const& marker, Parameters const& parameters)
    : LinearFormTrait(marker, false),
      load(std::make_shared<CffPrefactorTimesFlux const>(
          makePrefactor(parameters),
          std::make_shared<CffMagneticFluxDensityOld::CffEngine const>(parameters.model), 1.0)),
      integrator(
          std::make_unique<fem::VectorFEDomainLFCurlIntegrator>(const_cast<fem::VectorCoefficient&>(*load))) {
}

RhsForm1::~RhsForm1() = default;

fem::LinearFormIntegrator* RhsForm1::getIntegrator() {
    // The caller becomes the owner and a second call returns null; load remains owned by the form.
    return integrator.release();
}

// The same construction with the current flux density and factor -1, so the two loads add up to
// p·(B_old − B). With p = 40, B_old = 1.0 and B = 1.1 in one component, that is 40 − 44 = −4; a
// field that does not change contributes nothing.
RhsForm2::RhsForm2(Marker const& marker, Parameters const& parameters)
    : LinearFormTrait(marker, false),
      load(std::make_shared<CffPrefactorTimesFlux const>(
          makePrefactor(parameters),
          std::make_shared<CffMagneticFluxDensity::CffEngine const>(parameters.model), -1.0)),
      integrator(
          std::make_unique<fem::VectorFEDomainLFCurlIntegrator>(const_cast<fem::VectorCoefficient&>(*load))) {
}

RhsForm2::~RhsForm2() = default;

fem::LinearFormIntegrator* RhsForm2::getIntegrator() {
    // Released as in RhsForm1: once only, with load kept here.
    return integrator.release();
}

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic::LaminationFirstOrderHomogenizationForms
