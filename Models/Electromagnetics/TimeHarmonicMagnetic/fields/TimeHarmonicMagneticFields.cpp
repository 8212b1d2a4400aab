/*
 * Evaluates the time-harmonic outputs of the A formulation at a quadrature point. A and its curl B
 * come from the model's complex grid function; H follows from B and the reluctivity, J from A, the
 * conductivity and coupled sources, and heat, force, energy and RMS values from those. getEngine
 * obtains the model through the output's handle and builds an engine tied to its lifetime.
 * Contributions and coupled sources are gathered in the engine constructors, so an existing engine
 * does not pick up ones registered later.
 */
#include "Models/Electromagnetics/TimeHarmonicMagnetic/fields/TimeHarmonicMagneticFields.hpp"
#include "Core/Mesh/VolumeSide.hpp"

#include "Core/Models/CouplingRegistry.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation.hpp"
#include "Models/Electromagnetics/Common/MagneticConstants.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/fields/MaterialEngines.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/TimeHarmonicMagneticGeneralMaterial.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/TimeHarmonicMagneticMaterialTrait.hpp"

#include <fmt/format.h>

#include <cmath>
#include <complex>
#include <limits>
#include <stdexcept>

namespace ostrel::Electromagnetics::TimeHarmonicMagnetic {

namespace {
template <class C>
C& fieldEvaluable(C const& c) {
    return const_cast<C&>(c); // engines evaluate reentrantly
}

// Throws instead of returning null, so the engine constructors can take the address of the real
// and imaginary parts directly in their initializer lists. The reference points into the model's
// own potential and is good only while that exists, which is why engines are handed out through
// holding.
fem::ComplexGridFunction const& potentialOf(TimeHarmonicMagneticModel const& model, char const* engine) {
    GfMagneticVectorPotential const* A = model.getMagneticVectorPotential();
    if (!A)
        throw std::runtime_error(fmt::format("{}: the time-harmonic magnetic model has no magnetic vector "
                                             "potential (it exists after the model is "
                                             "initialized, in Formulation.A only).",
                                             engine));
    return A->getGridFunction();
}

/// An engine that keeps its model alive for as long as it exists.
template <class Result, class Engine>
std::shared_ptr<Result> holding(std::shared_ptr<TimeHarmonicMagneticModel const> model) {
    // The deleter captures the model pointer, so the engine is destroyed while the model is still
    // held, and only then is the capture released. Should creating the shared_ptr throw, it calls
    // the deleter itself and the engine is not leaked.
    Engine* engine = new Engine(*model);
    return std::shared_ptr<Result>(engine, [model](Engine* e) { delete e; });
}

// Returns a plain std::complex by value, so that std::conj and the products in the formulas work
// on ordinary complex numbers whatever type v[k] yields.
std::complex<double> entry(fem::ComplexVector const& v, int k) {
    return v[k];
}
} // namespace

// ---- the model handle -------------------------------------------------------------------------------------

ModelHandle::ModelHandle(TimeHarmonicMagneticModel const& model)
    : model(&model), shared(model.weak_from_this()), wasShared(!shared.expired()) {}

// wasShared separates two cases that an expired weak pointer alone cannot tell apart: a model that
// was never owned by a shared_ptr, and one that was and has since been destroyed. Only the second
// is an error; the function argument names the output in its message.
std::shared_ptr<TimeHarmonicMagneticModel const> ModelHandle::get(std::string_view function) const {
    // The aliasing constructor with an empty owner gives a non-null pointer that owns nothing. For
    // such a model, holding keeps nothing alive, and the caller must make the model outlive its
    // engines.
    if (!wasShared) return std::shared_ptr<TimeHarmonicMagneticModel const>(std::shared_ptr<void>(), model);
    auto locked = shared.lock();
    if (!locked)
        throw std::runtime_error(
            fmt::format("{}: the time-harmonic magnetic model of this output no longer exists.", function));
    // Returning the locked pointer keeps the model alive while the engine is being built and
    // passes that ownership on to holding.
    return locked;
}

// Builds a lookup table indexed directly by mesh attribute, so the test at each quadrature point
// needs no search in the marker. With mesh attributes 1 and 4 and a marker holding only 4, inside
// becomes {0, 0, 0, 0, 1} and all becomes false. A model without a potential, or with a marker
// that covers everything, leaves the table unfilled.
ModelRegion::ModelRegion(TimeHarmonicMagneticModel const& model) {
    GfMagneticVectorPotential const* potential = model.getMagneticVectorPotential();
    if (!potential) return;
    fem::Mesh const* mesh = potential->getGridFunction().FESpace()->GetMesh();
    Marker const& marker = model.getMarker();
    if (marker.isEverywhere()) return;
    for (int a : mesh->attributes) {
        // A negative attribute would turn into a huge index in the cast to size_t below.
        if (a < 0) continue;
        if (static_cast<std::size_t>(a) >= inside.size()) inside.resize(static_cast<std::size_t>(a) + 1, 0);
        inside[static_cast<std::size_t>(a)] = marker.contains(a) ? 1 : 0;
        // all stays true only if the marker contains each non-negative attribute of the mesh.
        all = all && marker.contains(a);
    }
}

// ---- formulas ---------------------------------------------------------------------------------------------

namespace formulas {

// Off-diagonal entries play no part: a diagonal of 3, 6, 9 gives 6 whatever the rest holds.
double diagonalMean(fem::DenseMatrix const& m) {
    return (m(0, 0) + m(1, 1) + m(2, 2)) * 0.3333333333333333;
}

// Root mean square over a period of a vector given by peak phasors: √(½·Σ|c_k|²). For (3+4i, 0, 0)
// the sum is 25 and the result √12.5 ≈ 3.54.
double rms(fem::ComplexVector const& c) {
    double sum = 0.0;
    for (int k = 0; k < c.Size(); ++k) {
        double const re = c[k].real();
        double const im = c[k].imag();
        // An infinite part decides the result at once; summing on would give NaN if another part
        // were NaN.
        if (std::isinf(re) || std::isinf(im)) return std::numeric_limits<double>::infinity();
        sum += re * re + im * im;
    }
    return std::sqrt(0.5 * sum);
}

// Period-averaged Joule loss ½·|J|²/σ for peak phasors. J = (3+4i, 0, 0) with σ = 2 gives re = 9
// and im = 16, hence 0.5·(4.5 + 8) = 6.25.
double ohmicHeating(fem::ComplexVector const& J, double sigmaMean) {
    // Written as a negated comparison so that a NaN conductivity also returns 0; the threshold
    // keeps the division away from zero.
    if (!(sigmaMean >= 0.001)) return 0.0;
    double re = 0.0, im = 0.0;
    for (int k = 0; k < 3; ++k) {
        re += J[k].real() * J[k].real();
        im += J[k].imag() * J[k].imag();
    }
    return 0.5 * (re / sigmaMean + im / sigmaMean);
}

// Period average ½·Re(J × B*). J = (0, 1, 0) and B = (0, 0, 1) give F = (0.5, 0, 0); with B = (0,
// 0, i), a quarter period out of phase, the product is purely imaginary and the mean force is
// zero.
void lorentzForce(fem::ComplexVector const& J, fem::ComplexVector const& B, fem::Vector& F) {
    auto p = [&](int a, int b) { return (entry(J, a) * std::conj(entry(B, b))).real(); };
    F.SetSize(3);
    F(0) = 0.5 * (p(1, 2) - p(2, 1));
    F(1) = 0.5 * (p(2, 0) - p(0, 2));
    F(2) = 0.5 * (p(0, 1) - p(1, 0));
}

// One half of the factor ¼ comes from the energy ½·B·H, the other from averaging peak phasors over
// a period. In-phase B = 2 and H = 3 along one axis give 0.25·6 = 1.5.
double energyDensity(fem::ComplexVector const& B, fem::ComplexVector const& H) {
    double sum = 0.0;
    for (int k = 0; k < 3; ++k)
        sum += (entry(B, k) * std::conj(entry(H, k))).real();
    return 0.25 * sum;
}

// Inverts the mean reluctivity rather than averaging inverses: a diagonal of (1, 1, 4)/μ0 has mean
// 2/μ0 and gives 0.5, not 0.75.
double relativePermeability(fem::DenseMatrix const& nu) {
    return (1.0 / diagonalMean(nu)) / ostrel::Electromagnetics::mu0;
}

// J = −iω·σ·A, which follows from E = −∂A/∂t with the time factor e^(iωt). Multiplying (sr + i·si)
// by −iω gives ω·si − i·ω·sr, so the parts swap and one changes sign. With σ = 2 times identity, A
// = (1, 0, 0) and ω = 3, J is (−6i, 0, 0).
void eddyCurrent(fem::DenseMatrix const& sigma, fem::ComplexVector const& A, double omega,
                 fem::ComplexVector& J) {
    J.SetSize(3);
    for (int i = 0; i < 3; ++i) {
        double sr = 0.0, si = 0.0;
        for (int j = 0; j < 3; ++j) {
            sr += sigma(i, j) * A[j].real();
            si += sigma(i, j) * A[j].imag();
        }
        J[i] = std::complex<double>(omega * si, -omega * sr);
    }
}

} // namespace formulas

// ---- A and B ---------------------------------------------------------------------------------------------

CffMagneticVectorPotential::CffEngine::CffEngine(TimeHarmonicMagneticModel const& model)
    : ComplexVectorEngine(3), re(&potentialOf(model, "CffMagneticVectorPotential::CffEngine").real()),
      im(&potentialOf(model, "CffMagneticVectorPotential::CffEngine").imag()), region(model) {}

void CffMagneticVectorPotential::CffEngine::evaluate(fem::ComplexVector& out, fem::ElementTransformation& T,
                                                     fem::IntegrationPoint const& ip) const {
    out.SetSize(3);
    // Both parts are set to zero here without touching the grid function.
    if (!region.contains(ostrel::volumeAttribute(T))) {
        for (int k = 0; k < 3; ++k)
            out[k] = 0.0;
        return;
    }
    fem::Vector r(3), m(3);
    fieldEvaluable(re).Eval(r, T, ip);
    fieldEvaluable(im).Eval(m, T, ip);
    for (int k = 0; k < 3; ++k)
        out[k] = std::complex<double>(r(k), m(k));
}

CffMagneticFluxDensity::CffEngine::CffEngine(TimeHarmonicMagneticModel const& model)
    : ComplexVectorEngine(3), re(&potentialOf(model, "CffMagneticFluxDensity::CffEngine").real()),
      im(&potentialOf(model, "CffMagneticFluxDensity::CffEngine").imag()), region(model) {}

namespace {
/// The curls of the real and the imaginary part of A at the point, into storage of the caller's (the
/// engines below run at every quadrature point: no allocation); zero outside the model's region.
void flux_parts(FastCurlGridFunctionCoefficient const& re, FastCurlGridFunctionCoefficient const& im,
                ModelRegion const& region, fem::ElementTransformation& T, fem::IntegrationPoint const& ip,
                double (&real)[3], double (&imag)[3]) {
    if (!region.contains(ostrel::volumeAttribute(T))) {
        for (int k = 0; k < 3; ++k)
            real[k] = imag[k] = 0.0;
        return;
    }
    // These vectors wrap the caller's arrays, so the Eval calls below write their results directly
    // into real and imag.
    fem::Vector r(real, 3), m(imag, 3);
    // One positioning call serves both curls, since they are evaluated at the same T and ip.
    ostrel::FastFieldEvaluation::position(T, ip);
    fieldEvaluable(re).Eval(r, T, ip);
    fieldEvaluable(im).Eval(m, T, ip);
}
} // namespace

void CffMagneticFluxDensity::CffEngine::evaluate(fem::ComplexVector& out, fem::ElementTransformation& T,
                                                 fem::IntegrationPoint const& ip) const {
    double r[3] = {}, m[3] = {};
    flux_parts(re, im, region, T, ip, r, m);
    out.SetSize(3);
    for (int k = 0; k < 3; ++k)
        out[k] = std::complex<double>(r[k], m[k]);
}

// Gives the two parts as plain arrays, so a caller such as the Abs engine needs no ComplexVector.
void CffMagneticFluxDensity::CffEngine::evaluateParts(fem::ElementTransformation& T,
                                                      fem::IntegrationPoint const& ip, double (&real)[3],
                                                      double (&imag)[3]) const {
    flux_parts(re, im, region, T, ip, real, imag);
}

// The result is the peak amplitude of each component, not the length of the vector: a component
// 3+4i yields 5.
void CffMagneticFluxDensityAbs::CffEngine::evaluate(fem::Vector& out, fem::ElementTransformation& T,
                                                    fem::IntegrationPoint const& ip) const {
    double r[3] = {}, m[3] = {};
    B.evaluateParts(T, ip, r, m);
    out.SetSize(3);
    for (int k = 0; k < 3; ++k)
        out(k) = std::hypot(r[k], m[k]);
}

double CffMagneticFluxDensityRms::CffEngine::evaluate(fem::ElementTransformation& T,
                                                      fem::IntegrationPoint const& ip) const {
    fem::ComplexVector b(3);
    B.evaluate(b, T, ip);
    return formulas::rms(b);
}

// ---- H
// --------------------------------------------------------------------------------------------------------

CffMagneticField::CffEngine::CffEngine(TimeHarmonicMagneticModel const& model)
    : ComplexVectorEngine(3), B(model) {
    // The accessor passed here selects which material tensor the lookup serves; the current and
    // heat engines pass getConductivity instead.
    reluctivity.initialize(model, &TimeHarmonicMagneticMaterialTrait::getReluctivity, false);
    for (auto const& material : model.getMaterials()) {
        auto const* provider = dynamic_cast<MagneticFieldContributionProvider const*>(material.get());
        if (!provider) continue;
        auto contribution = provider->getMagneticFieldContribution(model);
        if (!contribution) continue;
        // Checked while the engine is built, where the material can still be named, because
        // evaluate later casts away const and relies on reentrancy.
        if (!dynamic_cast<ostrel::ReentrantEngineTag const*>(contribution.get()))
            throw std::invalid_argument(fmt::format("CffMagneticField: the magnetic-field contribution of "
                                                    "material '{}' is not a reentrant engine.",
                                                    material->getName()));
        auto const& attributes = material->getAttributes();
        // All attributes of a material share one contribution object. If two contributing
        // materials claim the same attribute, the later one in the list replaces the earlier.
        for (int k = 0; k < attributes.Size(); ++k)
            contributions[attributes[k]] = contribution;
    }
}

// H = ν·B plus the material's own contribution, if there is one. B is zero outside the model's
// region, so for a finite ν the product vanishes there whichever tensor the lookup returns.
void CffMagneticField::CffEngine::evaluate(fem::ComplexVector& out, fem::ElementTransformation& T,
                                           fem::IntegrationPoint const& ip) const {
    fem::DenseMatrix nu(3);
    fieldEvaluable(reluctivity).Eval(nu, T, ip);
    fem::ComplexVector b(3);
    B.evaluate(b, T, ip);
    out.SetSize(3);
    for (int i = 0; i < 3; ++i) {
        std::complex<double> h = 0.0;
        for (int j = 0; j < 3; ++j)
            h += nu(i, j) * b[j];
        out[i] = h;
    }
    // Without contributions the attribute lookup is skipped altogether.
    if (contributions.empty()) return;
    auto const found = contributions.find(ostrel::volumeAttribute(T));
    if (found == contributions.end()) return;
    fem::ComplexVector extra(3);
    fieldEvaluable(*found->second).Eval(extra, T, ip);
    for (int i = 0; i < 3; ++i)
        out[i] += extra[i];
}

// ---- J ----------------------------------------------------------------------------------------------------

CffElectricCurrentDensity::CffEngine::CffEngine(TimeHarmonicMagneticModel const& model)
    : ComplexVectorEngine(3), A(model), region(model), flags(eddyCurrentSuppressionValues(model)),
      omega(model.getFrequency() * 6.283185307179586) {
    // omega was computed once from the frequency, for example 50 Hz · 2π ≈ 314.16 rad/s, so a
    // changed frequency takes effect only in a newly built engine.
    conductivity.initialize(model, &TimeHarmonicMagneticMaterialTrait::getConductivity, false);
    // Without a simulation or a model manager both source lists stay empty, and J consists of the
    // eddy current alone.
    if (Simulation::hasInstance())
        if (ModelManager const* manager = Simulation::getInstance()->getModelManager()) {
            sourcesReal = manager->getCouplingRegistry().getAll<ostrel::Coupling::SourceCurrentDensity>();
            sourcesImag = manager->getCouplingRegistry().getAll<ostrel::Coupling::SourceCurrentDensityImag>();
        }
}

void CffElectricCurrentDensity::CffEngine::evaluate(fem::ComplexVector& out, fem::ElementTransformation& T,
                                                    fem::IntegrationPoint const& ip) const {
    out.SetSize(3);
    // Flag 2 (core-loss regions) keeps the eddy currents its form keeps; only 1 suppresses them.
    int const flag = flags ? eddy_current_flag(*flags, ostrel::volumeElement(T)) : 0;
    // Outside the model's region no material conducts: no eddy current (coupled sources still count).
    if (flag == 1 || !region.contains(ostrel::volumeAttribute(T))) {
        // The zeros must be written because the coupled sources below are added onto out.
        for (int k = 0; k < 3; ++k)
            out[k] = 0.0;
    } else {
        fem::DenseMatrix sigma(3);
        fieldEvaluable(conductivity).Eval(sigma, T, ip);
        fem::ComplexVector a(3);
        A.evaluate(a, T, ip);
        formulas::eddyCurrent(sigma, a, omega, out);
    }
    // Sources are added in suppressed elements too, since the flag removes only the induced part.
    // An eddy current of −6i with a real source of 2 and an imaginary source of 1 totals 2 − 5i.
    fem::Vector s(3);
    for (auto const& source : sourcesReal) {
        fieldEvaluable(*source).Eval(s, T, ip);
        for (int k = 0; k < 3; ++k)
            out[k] += s(k);
    }
    for (auto const& source : sourcesImag) {
        fieldEvaluable(*source).Eval(s, T, ip);
        for (int k = 0; k < 3; ++k)
            out[k] += std::complex<double>(0.0, s(k));
    }
}

void CffElectricCurrentDensityAbs::CffEngine::evaluate(fem::Vector& out, fem::ElementTransformation& T,
                                                       fem::IntegrationPoint const& ip) const {
    fem::ComplexVector j(3);
    J.evaluate(j, T, ip);
    out.SetSize(3);
    for (int k = 0; k < 3; ++k)
        out(k) = std::hypot(j[k].real(), j[k].imag());
}

// Taken from the total J, so coupled source currents count as well as eddy currents.
double CffElectricCurrentDensityRms::CffEngine::evaluate(fem::ElementTransformation& T,
                                                         fem::IntegrationPoint const& ip) const {
    fem::ComplexVector j(3);
    J.evaluate(j, T, ip);
    return formulas::rms(j);
}

// ---- regularisation
// -----------------------------------------------------------------------------------------

CffRegularizationCoefficient::CffEngine::CffEngine(TimeHarmonicMagneticModel const& model) {
    // Only general materials supply a coefficient; for an attribute named by two of them, the
    // later one stands.
    for (auto const& material : model.getMaterials()) {
        auto const* general = dynamic_cast<TimeHarmonicMagneticGeneralMaterial const*>(material.get());
        if (!general) continue;
        auto coefficient = general->getRegularization();
        auto const& attributes = general->getAttributes();
        for (int k = 0; k < attributes.Size(); ++k)
            byAttribute[attributes[k]] = coefficient;
    }
}

double CffRegularizationCoefficient::CffEngine::evaluate(fem::ElementTransformation& T,
                                                         fem::IntegrationPoint const& ip) const {
    auto const found = byAttribute.find(ostrel::volumeAttribute(T));
    return found == byAttribute.end() ? 0.0 : fieldEvaluable(*found->second).Eval(T, ip);
}

// Takes the largest order among the coefficients, so orders 0 and 2 give 2, and an empty map gives
// 0, which suits the constant 0 that evaluate then returns. A negative order is passed on as −1,
// because std::max against the initial 0 would hide it.
int CffRegularizationCoefficient::CffEngine::coefficientOrder() const {
    int order = 0;
    for (auto const& [attribute, coefficient] : byAttribute) {
        int const own = ostrel::coefficientOrderOf(*coefficient);
        if (own < 0) return -1;
        order = std::max(order, own);
    }
    return order;
}

// Computes −k·A. Where no general material is found k is 0, and outside the model's region A is 0,
// so the result vanishes in both cases.
void CffRegularizationElectricCurrentDensity::CffEngine::evaluate(fem::ComplexVector& out,
                                                                  fem::ElementTransformation& T,
                                                                  fem::IntegrationPoint const& ip) const {
    double const coefficient = k.evaluate(T, ip);
    A.evaluate(out, T, ip);
    for (int i = 0; i < 3; ++i)
        out[i] *= -coefficient;
}

// ---- Ohmic heat -------------------------------------------------------------------------------------------

CffOhmicHeatingComplex::CffEngine::CffEngine(TimeHarmonicMagneticModel const& model)
    : J(model), region(model) {
    conductivity.initialize(model, &TimeHarmonicMagneticMaterialTrait::getConductivity, false);
    // Material contributions are stored by attribute, and a later material replaces an earlier one
    // on a shared attribute.
    for (auto const& material : model.getMaterials()) {
        auto const* provider = dynamic_cast<OhmicHeatingContributionProvider const*>(material.get());
        if (!provider) continue;
        auto contribution = provider->getOhmicHeatingContribution(model);
        if (!contribution) continue;
        ostrel::require_reentrant(*contribution, "CffOhmicHeatingComplex");
        auto const& attributes = material->getAttributes();
        for (int k = 0; k < attributes.Size(); ++k)
            materialContributions[attributes[k]] = contribution;
    }
    // Other models may add heat as well. Their contributions are kept without an attribute and are
    // evaluated at every point, so each must itself return 0 where it has nothing to add.
    if (Simulation::hasInstance())
        if (ModelManager const* manager = Simulation::getInstance()->getModelManager())
            for (auto const& other : manager->getModelsInRunOrder()) {
                auto const* provider = dynamic_cast<OhmicHeatingContributionProvider const*>(other.get());
                if (!provider) continue;
                auto contribution = provider->getOhmicHeatingContribution(model);
                if (!contribution) continue;
                ostrel::require_reentrant(*contribution, "CffOhmicHeatingComplex");
                modelContributions.push_back(std::move(contribution));
            }
}

double CffOhmicHeatingComplex::CffEngine::evaluate(fem::ElementTransformation& T,
                                                   fem::IntegrationPoint const& ip) const {
    double q = 0.0;
    // Outside the model's region no material of the model conducts (the conductivity lookup would give
    // the first material's there): no Joule loss of the model's own.
    if (region.contains(ostrel::volumeAttribute(T))) {
        fem::DenseMatrix sigma(3);
        fieldEvaluable(conductivity).Eval(sigma, T, ip);
        double const mean = formulas::diagonalMean(sigma);
        // Repeats the threshold of formulas::ohmicHeating to avoid evaluating J, the costly part,
        // where the loss would be 0 anyway. Keep the two limits equal: a higher one here would
        // drop losses that the formula counts.
        if (mean >= 0.001) {
            fem::ComplexVector j(3);
            J.evaluate(j, T, ip);
            q = formulas::ohmicHeating(j, mean);
        }
    }
    // Added whatever the conductivity or the region test gave, so a material with σ = 0 can still
    // report heat of its own.
    if (!materialContributions.empty()) {
        auto const found = materialContributions.find(ostrel::volumeAttribute(T));
        if (found != materialContributions.end()) q += fieldEvaluable(*found->second).Eval(T, ip);
    }
    for (auto const& contribution : modelContributions)
        q += fieldEvaluable(*contribution).Eval(T, ip);
    return q;
}

// ---- force, energy, permeability
// -----------------------------------------------------------------------------

void CffLorentzForceDensityComplex::CffEngine::evaluate(fem::Vector& out, fem::ElementTransformation& T,
                                                        fem::IntegrationPoint const& ip) const {
    // J is the total current, so the force includes the part acting on coupled source currents.
    fem::ComplexVector j(3), b(3);
    J.evaluate(j, T, ip);
    B.evaluate(b, T, ip);
    formulas::lorentzForce(j, b, out);
}

// H carries the materials' field contributions, so they enter the energy too, and the value is not
// simply ¼·ν·|B|².
double CffMagneticEnergyDensityComplex::CffEngine::evaluate(fem::ElementTransformation& T,
                                                            fem::IntegrationPoint const& ip) const {
    fem::ComplexVector b(3), h(3);
    B.evaluate(b, T, ip);
    H.evaluate(h, T, ip);
    return formulas::energyDensity(b, h);
}

CffRelativeMagneticPermeabilityComplex::CffEngine::CffEngine(TimeHarmonicMagneticModel const& model)
    : region(model) {
    reluctivity.initialize(model, &TimeHarmonicMagneticMaterialTrait::getReluctivity, false);
}

double CffRelativeMagneticPermeabilityComplex::CffEngine::evaluate(fem::ElementTransformation& T,
                                                                   fem::IntegrationPoint const& ip) const {
    // Outside the model's region no material of the model lies (the lookup would give the first one's).
    if (!region.contains(ostrel::volumeAttribute(T))) return 0.0;
    // The tensor is reduced to one number through its diagonal mean, so direction-dependent
    // permeability does not show in this output.
    fem::DenseMatrix nu(3);
    fieldEvaluable(reluctivity).Eval(nu, T, ip);
    return formulas::relativePermeability(nu);
}

// ---- getEngine
// ----------------------------------------------------------------------------------------------

#define OSTREL_TH_ENGINE(Class, Result)                                                                      \
    Result Class::getEngine() const {                                                                        \
        return holding<typename Result::element_type, Class::CffEngine>(handle.get(getName()));              \
    }

// Each line defines one output's getEngine. Every call builds a new engine, and getName() is
// passed along so that a handle whose model is gone reports which output was asked for.
OSTREL_TH_ENGINE(CffMagneticVectorPotential, ComplexResult)
OSTREL_TH_ENGINE(CffMagneticFluxDensity, ComplexResult)
OSTREL_TH_ENGINE(CffMagneticFluxDensityRms, ScalarResult)
OSTREL_TH_ENGINE(CffMagneticFluxDensityAbs, VectorResult)
OSTREL_TH_ENGINE(CffMagneticField, ComplexResult)
OSTREL_TH_ENGINE(CffElectricCurrentDensity, ComplexResult)
OSTREL_TH_ENGINE(CffRegularizationElectricCurrentDensity, ComplexResult)
OSTREL_TH_ENGINE(CffElectricCurrentDensityRms, ScalarResult)
OSTREL_TH_ENGINE(CffElectricCurrentDensityAbs, VectorResult)
OSTREL_TH_ENGINE(CffLorentzForceDensityComplex, VectorResult)
OSTREL_TH_ENGINE(CffMagneticEnergyDensityComplex, ScalarResult)
OSTREL_TH_ENGINE(CffRelativeMagneticPermeabilityComplex, ScalarResult)
OSTREL_TH_ENGINE(CffRegularizationCoefficient, ScalarResult)
OSTREL_TH_ENGINE(CffOhmicHeatingComplex, ScalarResult)

#undef OSTREL_TH_ENGINE

// The T-Ω outputs make their engines beside the T-Ω solve.

} // namespace ostrel::Electromagnetics::TimeHarmonicMagnetic
