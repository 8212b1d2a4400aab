/*
 * Drives marked faces with a plane wave whose shape is fixed and whose strength follows a scalar
 * waveform. Both constructors pass through check(), which normalises the two vectors and enforces
 * the rules the later steps rely on. attachSource then integrates the unit pattern over the faces
 * into a sparse vector and remembers the mesh, and addSource evaluates the waveform once and adds
 * the scaled vector. attachSource must run again after the space, the mesh or the materials
 * change, because addSource reuses what it stored.
 */
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/SurfaceFieldInjectionCondition.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Common/ApplicationException.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/DGMaxwellSurfaceSourceIntegrator.hpp"
#include "Fem/fem/geom.hpp"
#include "Fem/fem/linearform.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/PlaneWavePattern.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/fields/MaxwellCoefficientFunctions.hpp"
#include "Numerics/Math/CompactSparseMatrix.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

namespace wf = ostrel::Core::WeakForms;

namespace {
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<SurfaceFieldInjectionCondition>(SurfaceFieldInjectionCondition::className);

} // namespace

SurfaceFieldInjectionCondition::SurfaceFieldInjectionCondition(
    std::string const& name, Marker const& marker, FixedVector const& polarization,
    FixedVector const& direction, std::shared_ptr<CffScalarVariableTrait> waveform)
    : SerializableObject(className), marker(marker), name(name), polarization(polarization),
      direction(direction), waveform(std::move(waveform)) {
    check();
}

SurfaceFieldInjectionCondition::SurfaceFieldInjectionCondition(Properties const& properties)
    : SerializableObject(className) {
    properties.load(name, "Name");
    properties.load(marker, "Marker");
    properties.load(polarization, "PolarizationVector");
    properties.load(direction, "PropagationDirection");
    // The waveform is restored through the input trait and then held as the general scalar trait.
    // If it comes back null, check() refuses it.
    std::shared_ptr<CffScalarVariableInputTrait> restored;
    Serialization::restore(properties, restored, "TemporalWaveform");
    waveform = std::move(restored);
    check();
}

SurfaceFieldInjectionCondition::~SurfaceFieldInjectionCondition() = default;

// Not const, because it rescales the stored vectors as well as testing them. The order matters:
// both vectors must have unit length before their product is read as a cosine.
void SurfaceFieldInjectionCondition::check() {
    std::string const n(getName());
    auto normalise = [&](FixedVector& v, char const* what) {
        // The squared length exposes a NaN or infinite component in one test. A component of 1e200
        // is refused as well, because its square overflows to infinity.
        double const s = v(0) * v(0) + v(1) * v(1) + v(2) * v(2);
        if (!std::isfinite(s))
            throw ApplicationException(
                fmt::format("SurfaceFieldInjectionCondition '{}': {} must be finite", n, what));
        if (s == 0.0)
            throw ApplicationException(
                fmt::format("SurfaceFieldInjectionCondition '{}': {} must be non-zero", n, what));
        // For v = (0, 3, 4), s is 25 and the vector becomes (0, 0.6, 0.8). The length given by the
        // user is discarded, so amplitude has to come from the waveform.
        v *= 1.0 / std::sqrt(s);
    };
    normalise(polarization, "polarization_vector");
    normalise(direction, "propagation_direction");
    // Finite unit vectors make this |cos(angle)|, so the tolerance does not depend on the lengths
    // supplied. Vectors 0.001 rad away from perpendicular give about 1e-3 and are refused, while
    // rounding errors near 1e-16 pass.
    double const c = std::abs(polarization * direction);
    if (c > 1e-9)
        throw ApplicationException(
            fmt::format("SurfaceFieldInjectionCondition '{}': polarization_vector must be "
                        "orthogonal to propagation_direction (got |cos(angle)| = {:g})",
                        n, c));
    if (!waveform)
        throw ApplicationException(
            fmt::format("SurfaceFieldInjectionCondition '{}': temporal_waveform must be given", n));
    if (marker.getWhere() != Where::Boundary)
        throw ApplicationException(fmt::format(
            "SurfaceFieldInjectionCondition '{}': the marker must select boundary attributes", n));
}

AbsorbingCoefficients
SurfaceFieldInjectionCondition::absorbingCoefficients(TimeDomainMaxwellModel const& model) const {
    // Both engines are evaluated from the model's materials point by point, so the absorption
    // follows a boundary that crosses several materials, unlike a port's constant pair.
    return {std::make_shared<CffAdmittance::CffEngine>(model),
            std::make_shared<CffImpedance::CffEngine>(model)};
}

void SurfaceFieldInjectionCondition::attachFlux(BlockWeakFormManager& manager, FieldBlock e, FieldBlock h,
                                                TimeDomainMaxwellModel const& model) const {
    attachAbsorbingFlux(manager, e, h, marker, absorbingCoefficients(model));
    attachSource(model);
}

void SurfaceFieldInjectionCondition::attachSource(TimeDomainMaxwellModel const& model) const {
    fem::FiniteElementSpace* space = model.getFESpace();
    if (!space)
        throw std::runtime_error(
            fmt::format("SurfaceFieldInjectionCondition '{}': the model is not initialized.", getName()));
    auto const Y = std::make_shared<CffAdmittance::CffEngine>(model);
    auto const Z = std::make_shared<CffImpedance::CffEngine>(model);
    // A null admittance selects the electric pattern p, and passing Y selects the magnetic one.
    // With p = (1, 0, 0) and d = (0, 0, 1) they give E = (1, 0, 0) and H = (0, Y, 0), so E × H
    // points along d.
    auto const E = std::make_shared<PlaneWavePattern>(nullptr, polarization, direction);
    auto const H = std::make_shared<PlaneWavePattern>(Y, polarization, direction);
    auto const currents = std::make_shared<wf::PrescribedFieldCurrent>(E, H);
    fem::LinearForm form(space);
    fem::Array<int> outer(marker.getMarker()), inner(marker.getMarker());
    // The same currents are registered for outer faces and for marked faces inside the mesh.
    // Without the second integrator an interior sheet would inject nothing.
    form.AddBdrFaceIntegrator(new wf::DGMaxwellSurfaceSourceIntegrator(currents, Z, 1.0), outer);
    form.AddInternalBoundaryFaceIntegrator(new wf::DGMaxwellSurfaceSourceIntegrator(currents, Z, 1.0), inner);
    form.Assemble();
    source = std::make_unique<ostrel::CompactVector>(form);
    // A borrowed pointer: the mesh must stay alive for as long as addSource may be called.
    mesh = space->GetMesh();
}

void SurfaceFieldInjectionCondition::addSource(fem::Vector& rhs, fem::Vector const&) const {
    // A mesh without elements has no element 0 on which to evaluate the waveform, so it is
    // skipped.
    if (!source || !mesh || mesh->GetNE() == 0) return;
    auto const engine = waveform->getEngine();
    // One value serves all marked faces, taken at the centre of element 0 wherever those faces
    // lie. The waveform should therefore vary in time only.
    fem::ElementTransformation& T = *mesh->GetElementTransformation(0);
    fem::IntegrationPoint const& centre = fem::Geometries.GetCenter(mesh->GetElementGeometry(0));
    // The point is set on T as well as passed to Eval, so a coefficient that reads its position
    // from T sees the same centre.
    T.SetIntPoint(&centre);
    double const w = const_cast<fem::Coefficient&>(*engine).Eval(T, centre);
    if (!std::isfinite(w))
        throw std::runtime_error(fmt::format(
            "SurfaceFieldInjectionCondition '{}': the temporal waveform evaluates to {}.", getName(), w));
    source->AddTo(rhs, w);
}

void SurfaceFieldInjectionCondition::save(Properties& properties) const {
    // The waveform's static type does not promise that it can be saved, so this is found out at
    // run time. Testing before the first save leaves properties untouched when it throws.
    auto const* saved = dynamic_cast<SerializationTrait const*>(waveform.get());
    if (!saved)
        throw std::runtime_error(
            fmt::format("SurfaceFieldInjectionCondition '{}': its temporal waveform '{}' cannot be saved.",
                        getName(), waveform->getName()));
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
    properties.save("Marker", marker);
    properties.save("PolarizationVector", polarization);
    properties.save("PropagationDirection", direction);
    properties.save("TemporalWaveform", *saved);
    ClientServerObject::save(properties);
}

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell
