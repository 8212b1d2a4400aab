/*
 * Computes the electric field, magnetic field and power-flow outputs from the model's complex E
 * solution. A field object holds its model weakly. Asking it for an engine first passes through
 * the hold's check, then builds a new engine from the live model. The power-flow engine combines
 * the four E and H part engines, and the normal one projects its result onto the boundary normal.
 * Boundary points are moved into the neighbouring volume element before any field is read, since
 * the curl and the material are evaluated there.
 */
#include "Models/Electromagnetics/TimeHarmonicMaxwell/fields/TimeHarmonicMaxwellFields.hpp"

#include "Base/Types/FixedMatrix.hpp"
#include "Base/Types/FixedVector.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Models/Electromagnetics/Common/BoundaryElements.hpp"
#include "Models/Electromagnetics/Common/ComplexMaterialEngines.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/TimeHarmonicMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/materials/TimeHarmonicMaxwellMaterialTrait.hpp"

#include <fmt/format.h>

#include <limits>
#include <stdexcept>

namespace ostrel::Electromagnetics::TimeHarmonicMaxwell {

namespace {

// The element type alone is not enough: inVolume goes on to use T.mesh and the boundary index, so
// both must be valid. The null test has to come before GetNBE.
bool onBoundaryElement(fem::ElementTransformation const& T) {
    return T.ElementType == fem::ElementTransformation::BDR_ELEMENT && T.mesh != nullptr &&
           T.ElementNo >= 0 && T.ElementNo < T.mesh->GetNBE();
}

/// Calls f with the volume element's transformation and point: T itself, or for a boundary element the
/// adjacent element at the same physical point.
template <class F>
void inVolume(fem::ElementTransformation& T, fem::IntegrationPoint const& ip, F&& f) {
    if (!onBoundaryElement(T)) {
        T.SetIntPoint(&ip);
        f(T, ip);
        return;
    }
    // The volume transformation is local, so T keeps describing the boundary element, and f must
    // copy its results out rather than keep a reference to its arguments.
    fem::IntegrationPoint elementPoint;
    int const element = Common::adjacentElementPoint(T, ip, elementPoint);
    fem::IsoparametricTransformation volume;
    T.mesh->GetElementTransformation(element, &volume);
    // The new transformation carries no point of its own yet; it must be set before f evaluates
    // with it.
    volume.SetIntPoint(&elementPoint);
    f(volume, elementPoint);
}

FixedVector crossProduct(FixedVector const& a, FixedVector const& b) {
    return FixedVector(a(1) * b(2) - a(2) * b(1), a(2) * b(0) - a(0) * b(2), a(0) * b(1) - a(1) * b(0));
}

} // namespace

ModelHold::ModelHold(TimeHarmonicMaxwellModel const& given) : model(given.weak_from_this()) {
    // weak_from_this is empty unless a shared pointer already owns the model, so a model on the
    // stack is refused here instead of looking like an expired one later.
    if (model.expired())
        throw std::invalid_argument(
            "TimeHarmonicMaxwellModel: the model of an output field must be held by a "
            "shared pointer.");
}

// The lock keeps the model alive during both checks, but the returned reference does not prolong
// its life.
TimeHarmonicMaxwellModel const& ModelHold::get(std::string_view field) const {
    std::shared_ptr<TimeHarmonicMaxwellModel const> const held = model.lock();
    if (!held)
        throw std::runtime_error(fmt::format("\"{}\": the time-harmonic Maxwell model this output field was "
                                             "made for no longer exists; take the field from a live model.",
                                             field));
    if (!held->getElectricField())
        throw std::runtime_error(
            fmt::format("\"{}\": the time-harmonic Maxwell model is not initialized yet; "
                        "run the simulation first.",
                        field));
    return *held;
}

CffElectricFieldPart::CffElectricFieldPart(TimeHarmonicMaxwellModel const& model, bool imaginary)
    : VectorEngine(3) {
    fem::ComplexGridFunction& e = model.requireElectricField().getGridFunction();
    part = std::make_unique<ostrel::FastVectorGridFunctionCoefficient>(imaginary ? &e.imag() : &e.real());
}

void CffElectricFieldPart::evaluate(fem::Vector& V, fem::ElementTransformation& T,
                                    fem::IntegrationPoint const& ip) const {
    inVolume(T, ip, [&](fem::ElementTransformation& TV, fem::IntegrationPoint const& ipV) {
        part->Eval(V, TV, ipV);
    });
}

// Both curls are prepared from the two parts of E; evaluate picks the one opposite to the part of
// H wanted, because the factor i in H = iν curl E/ω swaps real and imaginary.
CffMagneticFieldPart::CffMagneticFieldPart(TimeHarmonicMaxwellModel const& model, bool imaginary)
    : VectorEngine(3), frequency(model.getFrequency()), imaginary(imaginary),
      reluctivity(std::make_shared<Common::CffComplexMagneticReluctivity::CffEngine const>(
          model, &TimeHarmonicMaxwellMaterialTrait::getReluctivity)) {
    fem::ComplexGridFunction& e = model.requireElectricField().getGridFunction();
    curlReal = std::make_unique<ostrel::FastCurlGridFunctionCoefficient>(&e.real());
    curlImag = std::make_unique<ostrel::FastCurlGridFunctionCoefficient>(&e.imag());
}

void CffMagneticFieldPart::evaluate(fem::Vector& V, fem::ElementTransformation& T,
                                    fem::IntegrationPoint const& ip) const {
    double const omega = frequency * TimeHarmonicMaxwellModel::twoPi;
    FixedMatrix N;
    FixedVector c;
    inVolume(T, ip, [&](fem::ElementTransformation& TV, fem::IntegrationPoint const& ipV) {
        // The cast is needed because Eval is not const while the engine is held as const.
        const_cast<fem::MatrixCoefficient&>(*reluctivity).Eval(N, TV, ipV);
        // Re H = −ν curl(Im E)/ω, Im H = ν curl(Re E)/ω.
        (imaginary ? *curlReal : *curlImag).Eval(c, TV, ipV);
    });
    // The sign follows from i·i = −1 for the real part. With ν the identity, ω = 4 and curl(Im E)
    // = (0, 0, 2), Re H is (0, 0, −0.5).
    double const factor = imaginary ? 1.0 / omega : -1.0 / omega;
    // The full 3×3 product keeps the off-diagonal terms of an anisotropic reluctivity.
    for (int i = 0; i < 3; ++i)
        V(i) = factor * (N(i, 0) * c(0) + N(i, 1) * c(1) + N(i, 2) * c(2));
}

// CffEngine is this class's own nested type, so the identical bodies below build different
// engines. The name passed to get appears in its error messages.
std::shared_ptr<fem::VectorCoefficient const> CffElectricFieldReal::getEngine() const {
    return std::make_shared<CffEngine const>(model.get(getName()));
}
std::shared_ptr<fem::VectorCoefficient const> CffElectricFieldImag::getEngine() const {
    return std::make_shared<CffEngine const>(model.get(getName()));
}
std::shared_ptr<fem::VectorCoefficient const> CffMagneticFieldReal::getEngine() const {
    return std::make_shared<CffEngine const>(model.get(getName()));
}
std::shared_ptr<fem::VectorCoefficient const> CffMagneticFieldImag::getEngine() const {
    return std::make_shared<CffEngine const>(model.get(getName()));
}

CffPoyntingVector::CffEngine::CffEngine(TimeHarmonicMaxwellModel const& model)
    : VectorEngine(3), realE(model), imagE(model), realH(model), imagH(model) {}

void CffPoyntingVector::CffEngine::evaluate(fem::Vector& S, fem::ElementTransformation& T,
                                            fem::IntegrationPoint const& ip) const {
    FixedVector er, ei, hr, hi;
    // Mapping once here hands the four engines a volume element, so their own inVolume calls take
    // the direct branch and the adjacent element is looked up a single time.
    inVolume(T, ip, [&](fem::ElementTransformation& TV, fem::IntegrationPoint const& ipV) {
        const_cast<CffElectricFieldReal::CffEngine&>(realE).Eval(er, TV, ipV);
        const_cast<CffElectricFieldImag::CffEngine&>(imagE).Eval(ei, TV, ipV);
        const_cast<CffMagneticFieldReal::CffEngine&>(realH).Eval(hr, TV, ipV);
        const_cast<CffMagneticFieldImag::CffEngine&>(imagH).Eval(hi, TV, ipV);
    });
    // This is ½ Re(E × conj H), whose mixed real-imaginary products drop out. For Re E = (2, 0,
    // 0), Re H = (0, 3, 0) and zero imaginary parts, a = (0, 0, 6) and S = (0, 0, 3).
    FixedVector const a = crossProduct(er, hr), b = crossProduct(ei, hi);
    for (int i = 0; i < 3; ++i)
        S(i) = 0.5 * (a(i) + b(i));
}

std::shared_ptr<fem::VectorCoefficient const> CffPoyntingVector::getEngine() const {
    return std::make_shared<CffEngine const>(model.get(getName()));
}

double CffPoyntingVectorNormal::CffEngine::evaluate(fem::ElementTransformation& T,
                                                    fem::IntegrationPoint const& ip) const {
    // Away from the boundary there is no outward normal, and NaN keeps such a point from passing
    // for zero flux.
    if (!onBoundaryElement(T)) return std::numeric_limits<double>::quiet_NaN();
    FixedVector n, S;
    Common::boundaryNormal(T, ip, n);
    // T is still the boundary transformation here; the Poynting engine does the move into the
    // volume itself. With n = (0, 0, −1) and S = (0, 0, 3) the result is −3, negative for power
    // entering the domain.
    const_cast<CffPoyntingVector::CffEngine&>(poynting).Eval(S, T, ip);
    return n(0) * S(0) + n(1) * S(1) + n(2) * S(2);
}

std::shared_ptr<fem::Coefficient const> CffPoyntingVectorNormal::getEngine() const {
    return std::make_shared<CffEngine const>(model.get(getName()));
}

} // namespace ostrel::Electromagnetics::TimeHarmonicMaxwell
