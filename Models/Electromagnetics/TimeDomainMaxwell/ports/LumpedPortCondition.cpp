/*
 * Represents a port as a resistive sheet on interior faces, optionally driven by a waveform.
 * Construction validates the inputs, initialize checks the faces and scales the injected field to
 * unit power, and attachFlux assembles a compact sheet operator and a compact source vector. The
 * time dependence is kept out of the source vector and supplied separately as one number by
 * injectionAmplitude. A port without a waveform stops after the sheet operator. A driven port
 * needs initialize before attachFlux, because the injected field is zero until then.
 */
#include "Models/Electromagnetics/TimeDomainMaxwell/ports/LumpedPortCondition.hpp"

#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Common/ApplicationException.hpp"
#include "Core/Common/UniqueName.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshUtilities.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/DGMaxwellResistiveSurfaceIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellSurfaceSourceIntegrator.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/fem/linearform.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/PlaneWavePattern.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/fields/MaxwellCoefficientFunctions.hpp"
#include "Numerics/Math/CompactSparseMatrix.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

namespace wf = ostrel::Core::WeakForms;

namespace {
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<LumpedPortCondition>(LumpedPortCondition::className);

// Tests each link from the marker to the parallel mesh before following it, so a marker without a
// mesh ends in a message that names the port.
fem::Mesh& lumpedPortMesh(Marker const& marker, std::string_view name) {
    Domain* domain = marker.getDomain();
    if (!domain || !domain->getMesh() || !domain->getMesh()->getParMesh())
        throw ApplicationException(
            fmt::format("LumpedPortCondition '{}': the marker's domain holds no mesh.", name));
    return *domain->getMesh()->getParMesh();
}
} // namespace

// An absent waveform means a passive port, whereas a waveform that is present but null is refused
// by check. The injected field starts at zero and is set by initialize.
LumpedPortCondition::LumpedPortCondition(std::string const& name, Marker const& marker,
                                         double surfaceImpedance, std::optional<FixedVector> fieldDirection,
                                         std::optional<FixedVector> propagationDirection,
                                         std::optional<std::shared_ptr<CffScalarVariableTrait>> waveform)
    : SerializableObject(className), marker(marker), name(name), surfaceImpedance(surfaceImpedance),
      fieldDirection(std::move(fieldDirection)), propagationDirection(std::move(propagationDirection)),
      waveform(std::move(waveform)), injection(0.0, 0.0, 0.0) {
    check();
}

LumpedPortCondition::LumpedPortCondition(Properties const& properties)
    : SerializableObject(className), injection(0.0, 0.0, 0.0) {
    properties.load(name, "Name");
    properties.load(marker, "Marker");
    properties.load(surfaceImpedance, "SurfaceImpedance");
    if (properties.hasKey("FieldDirection")) properties.load(fieldDirection, "FieldDirection");
    if (properties.hasKey("PropagationDirection"))
        properties.load(propagationDirection, "PropagationDirection");
    // A missing key and a JSON null both leave the port passive; null is what save writes for such
    // a port.
    if (properties.hasKey("FieldWaveform") && !properties.getJson().at("FieldWaveform").is_null()) {
        std::shared_ptr<CffScalarVariableInputTrait> restored;
        Serialization::restore(properties, restored, "FieldWaveform");
        waveform = std::shared_ptr<CffScalarVariableTrait>(std::move(restored));
    }
    check();
}

LumpedPortCondition::~LumpedPortCondition() = default;

// Besides validating, this rescales the two directions of a driven port to unit length, and the
// later code relies on that. A passive port returns before its directions are looked at, so they
// stay as given.
void LumpedPortCondition::check() {
    std::string const n(getName());
    // The negated comparison also catches NaN, and isfinite catches infinity.
    if (!(surfaceImpedance > 0.0) || !std::isfinite(surfaceImpedance))
        throw ApplicationException(
            fmt::format("LumpedPortCondition '{}': surface_impedance must be a positive "
                        "finite number of ohms (got {}).",
                        n, surfaceImpedance));
    if (marker.getWhere() != Where::Boundary)
        throw ApplicationException(
            fmt::format("LumpedPortCondition '{}': the marker must select boundary attributes.", n));
    if (!waveform) return;
    if (!*waveform)
        throw ApplicationException(fmt::format("LumpedPortCondition '{}': field_waveform is null.", n));
    if (!fieldDirection || !propagationDirection)
        throw ApplicationException(fmt::format(
            "LumpedPortCondition '{}': a driven port needs field_direction and propagation_direction", n));
    // Turns (0, 3, 4), with s = 25, into (0, 0.6, 0.8). Testing s covers NaN and infinite
    // components at once, and also refuses finite ones so large that their square overflows, such
    // as 1e200.
    auto normalise = [&](FixedVector& v, char const* what) {
        double const s = v(0) * v(0) + v(1) * v(1) + v(2) * v(2);
        if (!std::isfinite(s) || s == 0.0)
            throw ApplicationException(
                fmt::format("LumpedPortCondition '{}': {} must be finite and non-zero (got {}, {}, {}).", n,
                            what, v(0), v(1), v(2)));
        v *= 1.0 / std::sqrt(s);
    };
    normalise(*fieldDirection, "field_direction");
    normalise(*propagationDirection, "propagation_direction");
    // Both vectors have unit length by now, so the product is the cosine of the angle between them
    // and the tolerance does not depend on the lengths the user gave.
    if (std::abs(*fieldDirection * *propagationDirection) > 1e-9)
        throw ApplicationException(fmt::format(
            "LumpedPortCondition '{}': field_direction must be orthogonal to propagation_direction", n));
}

void LumpedPortCondition::initialize(TimeDomainMaxwellModel const& model) {
    fem::Mesh& mesh = lumpedPortMesh(marker, getName());
    // Applies to passive ports too, hence its place before the early return.
    auto const [interior, outer] = ostrel::split_boundary_faces(mesh, marker);
    if (!outer.empty()) {
        // Collected for the message only: the outer faces are traced back to their boundary
        // attributes, and the set lists each attribute once in ascending order.
        std::set<int> attributes;
        for (int be = 0; be < mesh.GetNBE(); ++be)
            if (outer.count(mesh.GetBdrElementFaceIndex(be))) attributes.insert(mesh.GetBdrAttribute(be));
        throw ApplicationException(fmt::format(
            "LumpedPortCondition '{}': the marker selects {} outer face(s) of the mesh (boundary attributes "
            "[{}]); a lumped port is a sheet between two elements and must lie on interior faces only.",
            getName(), outer.size(), fmt::join(attributes, ", ")));
    }
    if (!waveform) return;
    fem::FiniteElementSpace const* component = model.getFESpaceComponent();
    int const order = component ? component->GetMaxElementOrder() : model.getOrder();
    CffAdmittance::CffEngine const admittance(model);
    // Quadrature sums over the port's faces: the power carried by a field of unit strength, the
    // area, and the area weighted by the tangential share of the field direction.
    double power = 0.0, area = 0.0, tangential = 0.0;
    FixedVector const& d = *fieldDirection;
    fem::Vector normal(3);
    for (int be = 0; be < mesh.GetNBE(); ++be) {
        if (!marker.contains(mesh.GetBdrAttribute(be))) continue;
        int const face = mesh.GetBdrElementFaceIndex(be);
        fem::FaceElementTransformations* ft = mesh.GetFaceElementTransformations(face);
        fem::IntegrationRule const& rule = fem::IntRules.Get(mesh.GetBdrElementGeometry(be), order + 1);
        for (int q = 0; q < rule.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = rule.IntPoint(q);
            ft->SetAllIntPoints(&ip);
            // The admittance of the sheet is the mean of its two sides' media.
            double y = admittance.evaluate(*ft->Elem1, ft->GetElement1IntPoint());
            // A face without a second element keeps the value of its first side.
            if (ft->Elem2No >= 0) y = 0.5 * (y + admittance.evaluate(*ft->Elem2, ft->GetElement2IntPoint()));
            // This is ½·y·|E|² per unit area with |E| = 1, which holds because check has
            // normalised the field direction.
            power += 0.5 * y * ip.weight * ft->Weight();
            // CalcOrtho returns a normal whose length depends on the size of the face, so the
            // projection is divided by that length.
            fem::CalcOrtho(ft->Jacobian(), normal);
            double const length = normal.Norml2();
            double const dn = (d(0) * normal(0) + d(1) * normal(1) + d(2) * normal(2)) / length;
            area += ip.weight * ft->Weight();
            // dn is the cosine between field and normal, so 1 − dn² is the squared tangential
            // part: at 60° from the normal, dn = 0.5 and the share is 0.75. The lower bound stops
            // round-off from making it slightly negative.
            tangential += std::max(0.0, 1.0 - dn * dn) * ip.weight * ft->Weight();
        }
    }
    // The sheet current is the tangential field: a field direction normal to the sheet drives nothing
    // (round-off leaves a tangential share of order 1e-32).
    if (area > 0.0 && !(tangential > 1e-12 * area))
        throw ApplicationException(fmt::format(
            "LumpedPortCondition '{}': field_direction ({}, {}, {}) is normal to the port's sheet; a driven "
            "port needs a field direction along the sheet.",
            getName(), d(0), d(1), d(2)));
    // Written as a negation so that NaN is refused as well, before the square root and division
    // below.
    if (!(power > 0.0))
        throw ApplicationException(
            fmt::format("LumpedPortCondition '{}': non-positive port power.", getName()));
    portPower = power;
    // Power grows with the square of the field, so dividing by sqrt(power) makes it one for a
    // waveform value of 1. With y = 0.0026544 and an area of 1e-4, power is about 1.33e-7 and the
    // injected field has a length of about 2745.
    injection = *fieldDirection;
    injection *= 1.0 / std::sqrt(power);
}

// The block manager and field blocks are not used: the port keeps its contribution in its own
// compact operator and vector, assembled on the model's full space.
void LumpedPortCondition::attachFlux(BlockWeakFormManager&, FieldBlock, FieldBlock,
                                     TimeDomainMaxwellModel const& model) const {
    fem::FiniteElementSpace* space = model.getFESpace();
    if (!space)
        throw std::runtime_error(
            fmt::format("LumpedPortCondition '{}': the model is not initialized.", getName()));
    auto const Z = std::make_shared<CffImpedance::CffEngine>(model);
    {
        // The form lives in this inner scope only, so its full-size matrix is released as soon as
        // the compact one has been built.
        fem::BilinearForm sheet(space);
        fem::Array<int> attributes(marker.getMarker());
        // The form takes ownership of the integrator, so it must not be deleted here. The
        // attribute array has to stay alive until assembly is done.
        sheet.AddInternalBoundaryFaceIntegrator(
            new wf::DGMaxwellResistiveSurfaceIntegrator(Z, surfaceImpedance, 1.0), attributes);
        // The argument 1 leaves zero entries out of the sparse matrix, which keeps rows that the
        // sheet does not touch out of the compact form.
        sheet.Assemble(1);
        sheet.Finalize(1);
        sheetOperator = std::make_unique<CompactSparseMatrix>(sheet.SpMat());
    }
    if (!waveform) return;
    auto const Y = std::make_shared<CffAdmittance::CffEngine const>(model);
    // Both patterns share the injected vector and the propagation direction; only the magnetic one
    // is given the admittance.
    auto const E = std::make_shared<PlaneWavePattern>(nullptr, injection, *propagationDirection);
    auto const H = std::make_shared<PlaneWavePattern>(Y, injection, *propagationDirection);
    auto const currents = std::make_shared<wf::PrescribedFieldCurrent>(E, H);
    fem::LinearForm form(space);
    fem::Array<int> outer(marker.getMarker()), inner(marker.getMarker());
    // One integrator covers marked faces on the mesh boundary, the other marked faces between
    // elements. As initialize admits interior faces only, the source comes from the second.
    form.AddBdrFaceIntegrator(new wf::DGMaxwellSurfaceSourceIntegrator(currents, Z, 1.0), outer);
    form.AddInternalBoundaryFaceIntegrator(new wf::DGMaxwellSurfaceSourceIntegrator(currents, Z, 1.0), inner);
    form.Assemble();
    // Holds the source for a waveform value of 1; multiply it by injectionAmplitude to get the
    // source at a given moment.
    sourceVector = std::make_unique<CompactVector>(form);
}

// Returns 0 for a passive port and for a driven one whose source has not been assembled yet.
double LumpedPortCondition::injectionAmplitude() const {
    if (!sourceVector || !waveform) return 0.0;
    auto const engine = (*waveform)->getEngine();
    // The transformation and point are left at their defaults and belong to no element, so the
    // waveform may depend on time or parameters but not on position.
    fem::IsoparametricTransformation T;
    fem::IntegrationPoint ip;
    double const w = const_cast<fem::Coefficient&>(*engine).Eval(T, ip);
    // A NaN or infinite amplitude would spread through the fields with the next update, so it
    // stops here with the port's name.
    if (!std::isfinite(w))
        throw std::runtime_error(
            fmt::format("LumpedPortCondition '{}': the field waveform evaluates to {}.", getName(), w));
    return w;
}

// Everything is written to a local object first, so a waveform that cannot be saved throws before
// the caller's properties are touched.
void LumpedPortCondition::save(Properties& properties) const {
    Properties saved;
    saved.save("ClassName", getClassName());
    saved.save("Name", name);
    saved.save("Marker", marker);
    saved.save("SurfaceImpedance", surfaceImpedance);
    saved.save("FieldDirection", fieldDirection);
    saved.save("PropagationDirection", propagationDirection);
    if (waveform) {
        // The waveform's declared type does not promise that it can be serialised, so this is
        // tested at run time. The pointer itself is non-null, as check has refused a null one.
        auto const* persistent = dynamic_cast<SerializationTrait const*>(waveform->get());
        if (!persistent)
            throw std::runtime_error(
                fmt::format("LumpedPortCondition '{}': its field waveform '{}' cannot be saved.", getName(),
                            (*waveform)->getName()));
        saved.save("FieldWaveform", *persistent);
    } else {
        saved.save("FieldWaveform", nlohmann::json(nullptr));
    }
    ClientServerObject::save(saved);
    // Copies the finished entries one by one, leaving the caller's other keys in place.
    for (auto const& [key, value] : saved.getJson().items())
        properties.save(key, value);
}

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell
