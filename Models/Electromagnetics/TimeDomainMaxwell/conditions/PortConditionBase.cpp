/*
 * Turns a port's termination impedance and incident profile into an absorbing face flux and a
 * boundary source. attachSource assembles the source for a unit waveform into a cached sparse
 * vector, and addSource scales that vector by the waveform's present value, so the faces are not
 * integrated again at each evaluation. Derived ports supply the data and the cache through virtual
 * accessors, and addSource has no effect until attachSource has filled that cache.
 */
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/PortConditionBase.hpp"

#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Weakforms/DGMaxwellSurfaceSourceIntegrator.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/linearform.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellModel.hpp"
#include "Numerics/Math/CompactSparseMatrix.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

namespace wf = ostrel::Core::WeakForms;

namespace {
/// H = y·(E × n) of a port's incident electric field E, n the port's outward normal.
class PortMagneticField : public ostrel::VectorEngine<PortMagneticField> {
public:
    PortMagneticField(std::shared_ptr<fem::VectorCoefficient> electric, double admittance,
                      FixedVector const& n)
        : VectorEngine(3), electric(std::move(electric)), admittance(admittance), n(n) {}
    void evaluate(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double e[3];
        fem::Vector E(e, 3);
        electric->Eval(E, T, ip);
        // The order of the factors sets the direction of travel. For E = (1, 0, 0) and n = (0, 0,
        // 1) this gives H = (0, −y, 0), so E × H = (0, 0, −y) points against the outward normal,
        // into the domain.
        V(0) = admittance * (e[1] * n(2) - e[2] * n(1));
        V(1) = admittance * (e[2] * n(0) - e[0] * n(2));
        V(2) = admittance * (e[0] * n(1) - e[1] * n(0));
    }

private:
    std::shared_ptr<fem::VectorCoefficient> electric;
    double admittance;
    FixedVector n;
};
} // namespace

PortConditionBase::~PortConditionBase() = default;

AbsorbingCoefficients PortConditionBase::absorbingCoefficients(TimeDomainMaxwellModel const&) const {
    // An impedance of 50 gives the pair (0.02, 50). It must not be zero, since the admittance is
    // its reciprocal.
    double const z = terminationImpedance();
    return {std::make_shared<fem::ConstantCoefficient>(1.0 / z),
            std::make_shared<fem::ConstantCoefficient>(z)};
}

void PortConditionBase::attachFlux(BlockWeakFormManager& manager, FieldBlock e, FieldBlock h,
                                   TimeDomainMaxwellModel const& model) const {
    attachAbsorbingFlux(manager, e, h, getMarker(), absorbingCoefficients(model));
    attachSource(model);
}

void PortConditionBase::attachSource(TimeDomainMaxwellModel const& model) const {
    std::unique_ptr<CompactVector>& cached = cachedSource();
    if (!portWaveform()) {
        // Drops the vector of an earlier build, so a port whose waveform was removed stops
        // driving.
        cached.reset();
        return;
    }
    std::shared_ptr<fem::VectorCoefficient> const E = incidentProfile();
    if (!E)
        throw std::runtime_error(fmt::format(
            "Port '{}': a driven port has no incident profile; it was not initialised.", getName()));
    fem::FiniteElementSpace* space = model.getFESpace();
    if (!space) throw std::runtime_error(fmt::format("Port '{}': the model is not initialized.", getName()));
    // The incident H and the absorbing flux both use this impedance, which keeps the launched wave
    // matched to the termination.
    double const z = terminationImpedance();
    auto const H = std::make_shared<PortMagneticField>(E, 1.0 / z, portNormal());
    auto const currents = std::make_shared<wf::PrescribedFieldCurrent>(E, H);
    fem::LinearForm form(space);
    fem::Array<int> attributes(getMarker().getMarker());
    form.AddBdrFaceIntegrator(new wf::DGMaxwellSurfaceSourceIntegrator(
                                  currents, std::make_shared<fem::ConstantCoefficient>(z), 1.0),
                              attributes);
    form.Assemble();
    cached = std::make_unique<CompactVector>(form);
}

void PortConditionBase::addSource(fem::Vector& rhs, fem::Vector const&) const {
    std::unique_ptr<CompactVector> const& cached = cachedSource();
    if (!cached || !portWaveform()) return;
    auto const engine = (*portWaveform())->getEngine();
    // T and ip stay default-constructed, so the waveform may depend on time but not on position or
    // element.
    fem::IsoparametricTransformation T;
    fem::IntegrationPoint ip;
    double const w = const_cast<fem::Coefficient&>(*engine).Eval(T, ip);
    // A NaN or infinite factor would spread through rhs into the computed fields, so the
    // evaluation stops before rhs is touched.
    if (!std::isfinite(w))
        throw std::runtime_error(fmt::format("Port '{}': the waveform evaluates to {}.", getName(), w));
    cached->AddTo(rhs, w);
}

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell
