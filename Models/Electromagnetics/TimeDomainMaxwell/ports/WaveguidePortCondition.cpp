/*
 * Sets up a boundary port that absorbs one guided mode and, with a waveform, launches it.
 * Construction, from arguments or from saved properties, checks what can be judged without
 * solving; initialize then reads the mesh and materials, solves the port's modes if a frequency is
 * given, and stores the impedance, propagation constant, normal and incident profile that the
 * accessors hand out. Until initialize has run these hold zeros and a null profile. Saving writes
 * the inputs only, so a restored port has to be initialized again.
 */
#include "Models/Electromagnetics/TimeDomainMaxwell/ports/WaveguidePortCondition.hpp"
#include "Base/Traits/ConditionMarkers.hpp"

#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Common/ApplicationException.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Common/UniqueName.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Fem/fem/complex_gridfunc.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/geom.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Models/Electromagnetics/Common/Ports/WaveguidePort.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/fields/MaxwellCoefficientFunctions.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/ports/ConditionAttributes.hpp"
#include "Numerics/Math/CompactSparseMatrix.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <numbers>

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

namespace {
// Runs during static initialisation, for its side effect: it ties className to this type. The same
// string is what save writes under "ClassName".
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<WaveguidePortCondition>(WaveguidePortCondition::className);

/// f(x)·I (or I/f(x)) as a 3 × 3 matrix coefficient.
class DiagonalOfScalar : public ostrel::MatrixEngine<DiagonalOfScalar> {
public:
    DiagonalOfScalar(std::shared_ptr<fem::Coefficient const> scalar, bool inverse)
        : MatrixEngine(3), scalar(std::move(scalar)), inverse(inverse) {}
    // Called at each integration point. A scalar value of 4 gives diag(4, 4, 4), or diag(0.25,
    // 0.25, 0.25) when inverse is set; the inverse form presumes a scalar that is nowhere zero.
    void evaluate(fem::DenseMatrix& K, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        // Eval is not a const method of the coefficient, while the scalar is held as pointer to
        // const, hence the cast.
        double const v = const_cast<fem::Coefficient&>(*scalar).Eval(T, ip);
        // Clears the off-diagonal entries too, since the loop below writes the diagonal alone.
        K = 0.0;
        for (int i = 0; i < 3; ++i)
            K(i, i) = inverse ? 1.0 / v : v;
    }

private:
    std::shared_ptr<fem::Coefficient const> scalar;
    bool inverse;
};
} // namespace

WaveguidePortCondition::WaveguidePortCondition(
    std::string const& name, Marker const& marker, int modeIndex, std::optional<double> frequency,
    std::optional<std::shared_ptr<CffScalarVariableTrait>> waveform, std::optional<FixedVector> polarization)
    : SerializableObject(className), marker(marker), name(name), waveform(std::move(waveform)),
      modeIndex(modeIndex), frequency(frequency), polarization(std::move(polarization)),
      normal(0.0, 0.0, 0.0) {
    check();
}

// Missing optional keys leave the member defaults: mode 0, no frequency, no waveform, no
// polarization. The checks run last, once every value has been read.
WaveguidePortCondition::WaveguidePortCondition(Properties const& properties)
    : SerializableObject(className), normal(0.0, 0.0, 0.0) {
    properties.load(name, "Name");
    properties.load(marker, "Marker");
    if (properties.hasKey("ModeIndex")) properties.load(modeIndex, "ModeIndex");
    if (properties.hasKey("Frequency")) properties.load(frequency, "Frequency");
    // A passive port is saved with an explicit null waveform, so null has to read as absent.
    // Otherwise the optional would be engaged and the port would count as driven.
    if (properties.hasKey("Waveform") && !properties.getJson().at("Waveform").is_null()) {
        // Restoring goes through the input trait; the pointer is then converted to the general
        // scalar trait that the member stores.
        std::shared_ptr<CffScalarVariableInputTrait> restored;
        Serialization::restore(properties, restored, "Waveform");
        waveform = std::shared_ptr<CffScalarVariableTrait>(std::move(restored));
    }
    if (properties.hasKey("PolarizationDirection") &&
        !properties.getJson().at("PolarizationDirection").is_null()) {
        FixedVector direction;
        properties.load(direction, "PolarizationDirection");
        polarization = direction;
    }
    check();
}

// Defined out of line because destroying the unique_ptr member needs the complete CompactVector,
// which the header need not provide.
WaveguidePortCondition::~WaveguidePortCondition() = default;

// Covers what can be judged from the inputs alone and throws on the first violation. Rules that
// need the mesh or a solved mode are left to initialize, among them that a driven port must have a
// frequency.
void WaveguidePortCondition::check() const {
    std::string const n(getName());
    Validators::requireSupportedMarker(*this); // a port lies on boundary faces
    if (modeIndex < 0)
        throw ApplicationException(fmt::format(
            "Waveguide port [{}]: the mode index must be 0 (the fundamental mode) or more, got {}.", n,
            modeIndex));
    // Written as !(f > 0) so that NaN is refused along with zero and negative values; isfinite
    // then catches infinity.
    if (frequency && (!(*frequency > 0.0) || !std::isfinite(*frequency)))
        throw ApplicationException(fmt::format(
            "Waveguide port [{}]: the frequency must be positive and finite, got {} Hz.", n, *frequency));
    // Without a frequency the port is a plane-wave (TEM) termination and solves no modes: a higher mode
    // index would be ignored.
    if (!frequency && modeIndex != 0)
        throw ApplicationException(fmt::format(
            "Waveguide port [{}]: mode {} needs a frequency to solve the port's modes at; without one the "
            "port terminates with the plane-wave impedance of the medium behind it, which fits the "
            "fundamental (TEM) mode only. Give the frequency, or mode index 0.",
            n, modeIndex));
    if (polarization) {
        FixedVector const& d = *polarization;
        double const length = std::sqrt(d(0) * d(0) + d(1) * d(1) + d(2) * d(2));
        // A NaN or infinite component makes the length non-finite, so this one test covers the
        // components as well as the zero vector.
        if (!std::isfinite(length) || !(length > 0.0))
            throw ApplicationException(fmt::format(
                "Waveguide port [{}]: the polarization direction must be a finite non-zero vector, got "
                "({}, {}, {}).",
                n, d(0), d(1), d(2)));
        // It chooses among the modes the port solves, and a port without a frequency solves none.
        if (!frequency)
            throw ApplicationException(fmt::format(
                "Waveguide port [{}]: the polarization direction ({}, {}, {}) needs a frequency to solve the "
                "port's modes at; without one the port terminates with the plane-wave impedance and launches "
                "no mode. Give the frequency, or no polarization.",
                n, d(0), d(1), d(2)));
    }
    // The optional can be engaged and still hold a null pointer; later code takes an engaged
    // optional to mean a usable waveform.
    if (waveform && !*waveform)
        throw ApplicationException(fmt::format("Waveguide port [{}]: the waveform is null.", n));
    if (marker.getWhere() != Where::Boundary)
        throw ApplicationException(
            fmt::format("Waveguide port [{}]: the marker must select boundary attributes.", n));
}

// Results are gathered in locals and assigned to the members only after the last check that can
// throw, so a failed call keeps the earlier state.
void WaveguidePortCondition::initialize(TimeDomainMaxwellModel const& model) {
    Domain* domain = marker.getDomain();
    if (!domain || !domain->getMesh() || !domain->getMesh()->getParMesh())
        throw ApplicationException(
            fmt::format("Waveguide port [{}]: the marker's domain holds no mesh.", getName()));
    fem::Mesh& mesh = *domain->getMesh()->getParMesh();

    // The port's outward normal and the medium behind it, at its first face.
    int first = -1;
    // Stops at the first selected face. Its normal and the medium behind it stand for the whole
    // port, which suits a flat port with a uniform medium.
    for (int be = 0; be < mesh.GetNBE() && first < 0; ++be)
        if (marker.contains(mesh.GetBdrAttribute(be))) first = be;
    if (first < 0)
        throw ApplicationException(
            fmt::format("Waveguide port [{}]: the marker selects no boundary face.", getName()));
    // Faces before the first match are not selected, so the scan can start there. An interior face
    // has elements on both sides and hence no outward direction.
    for (int be = first; be < mesh.GetNBE(); ++be)
        if (marker.contains(mesh.GetBdrAttribute(be)) && mesh.FaceIsInterior(mesh.GetBdrElementFaceIndex(be)))
            throw ApplicationException(fmt::format("Waveguide port [{}]: the port must lie on the outer "
                                                   "boundary of the mesh (face {} is interior).",
                                                   getName(), mesh.GetBdrElementFaceIndex(be)));
    int const face = mesh.GetBdrElementFaceIndex(first);
    fem::FaceElementTransformations* ft = mesh.GetFaceElementTransformations(face);
    fem::IntegrationPoint const& faceCentre = fem::Geometries.GetCenter(mesh.GetFaceGeometry(face));
    // The face Jacobian depends on the current integration point, so the point must be set before
    // CalcOrtho reads it.
    ft->SetAllIntPoints(&faceCentre);
    fem::Vector n(3);
    fem::CalcOrtho(ft->Jacobian(), n);
    // CalcOrtho returns a normal scaled by the local area factor; dividing by its length leaves a
    // unit vector.
    n /= n.Norml2();
    FixedVector const outward(n(0), n(1), n(2));
    CffElectricPermittivity::CffEngine const epsilon(model);
    CffMagneticPermeability::CffEngine const mu(model);
    fem::ElementTransformation& T = *mesh.GetElementTransformation(ft->Elem1No);
    fem::IntegrationPoint const& centre = fem::Geometries.GetCenter(mesh.GetElementGeometry(ft->Elem1No));
    T.SetIntPoint(&centre);
    // Both values are sampled once, at the centre of the element behind the first face. Despite
    // its name, mu0 is the permeability of that element, not a vacuum constant.
    double const eps = epsilon.evaluate(T, centre), mu0 = mu.evaluate(T, centre);

    if (!frequency) {
        if (waveform)
            throw ApplicationException(fmt::format(
                "Waveguide port [{}]: a driven port (waveform supplied) requires a frequency.", getName()));
        // For vacuum values, 1.2566e-6 H/m and 8.854e-12 F/m, this gives about 376.7 ohm; four
        // times the permittivity halves it.
        impedance = std::sqrt(mu0 / eps);
        beta = 0.0;
        normal = outward;
        Logger::log(
            Verbosity::INFO,
            "Waveguide port [{}]: no frequency given; the port terminates with the plane-wave impedance "
            "{:.6g} ohm of the medium behind it (exact for TEM guides).",
            getName(), impedance);
        return;
    }

    // Follows the highest element order of the model's space when that exists, and the model's
    // configured order otherwise.
    int const order =
        model.getFESpaceComponent() ? model.getFESpaceComponent()->GetMaxElementOrder() : model.getOrder();
    auto space = std::make_shared<FeSpaceHCurl>(&mesh, order, mesh.Dimension(), 1, 0);
    auto const permittivity = std::make_shared<DiagonalOfScalar>(
        std::make_shared<CffElectricPermittivity::CffEngine const>(model), false);
    auto const conductivity = std::make_shared<DiagonalOfScalar>(
        std::make_shared<CffElectricConductivity::CffEngine const>(model), false);
    // The mode solver takes the inverse of the permeability, hence the inverting form here, unlike
    // the two coefficients above.
    auto const reluctivity = std::make_shared<DiagonalOfScalar>(
        std::make_shared<CffMagneticPermeability::CffEngine const>(model), true);
    fem::Array<int> const walls = get_condition_attributes(model, marker.getAssociatedAttributes());
    double const omega = 2.0 * std::numbers::pi * *frequency;
    std::optional<std::array<double, 3>> direction;
    if (polarization)
        direction = std::array<double, 3>{(*polarization)(0), (*polarization)(1), (*polarization)(2)};
    // Modes are counted from 1 here but indexed from 0: mode index 2 asks for three modes, and
    // getMode(2) then returns the last.
    Common::WaveguidePort port(modeIndex + 1, marker, walls, *frequency, permittivity, conductivity,
                               reluctivity, *space, order, std::string(getName()),
                               Common::WaveguidePort::PencilObserver{}, direction);
    auto const mode = port.getMode(modeIndex);
    // Members of a degenerate set can be mixed freely, so without a direction to fix them the
    // solver's choice is arbitrary. This only warns, because the termination remains usable.
    if (mode->isDegenerate() && !port.hasFixedPolarisation(modeIndex))
        Logger::log(
            Verbosity::WARNING,
            "[WaveguidePort '{}'] launched mode {} is (near-)degenerate; the chosen member of the degenerate "
            "set is arbitrary, so mode-specific field results may be non-reproducible.",
            getName(), modeIndex);
    double const b = mode->getPropagationConstant().real();
    // Also guards the division by b below: zero, negative and NaN values all fail b > 0.
    if (mode->isEvanescent() || !(b > 0.0))
        throw ApplicationException(fmt::format(
            "Waveguide port [{}]: mode {} does not propagate at {} Hz (beta = {} 1/m); a port terminates and "
            "drives propagating modes only. Raise the frequency or choose a lower mode.",
            getName(), modeIndex, *frequency, b));
    std::shared_ptr<fem::GridFunction> field;
    std::shared_ptr<fem::VectorCoefficient> incident;
    // A passive port needs the mode's impedance but no field, so its profile stays null.
    if (waveform) {
        fem::ComplexGridFunction complex(space.get());
        complex = 0.0;
        mode->transferIncidentField(complex);
        field = std::make_shared<fem::GridFunction>(space.get());
        *field = complex.real();
        // The coefficient is built on a raw pointer to the field, and the field on one to the
        // space. All three are therefore kept as members, so that the profile stays valid after
        // this call.
        incident = std::make_shared<ostrel::FastVectorGridFunctionCoefficient>(field.get());
    }
    // At 10 GHz with vacuum permeability omega times mu is about 78957, so a beta of 158 1/m gives
    // roughly 500 ohm.
    impedance = omega * mu0 / b;
    beta = b;
    normal = outward;
    portSpace = std::move(space);
    incidentField = std::move(field);
    profile = std::move(incident);
}

// Everything is collected in a local object first, so a waveform that cannot be saved throws
// before the caller's properties are touched.
void WaveguidePortCondition::save(Properties& properties) const {
    Properties saved;
    saved.save("ClassName", getClassName());
    saved.save("Name", name);
    saved.save("Marker", marker);
    saved.save("ModeIndex", modeIndex);
    saved.save("Frequency", frequency);
    if (polarization) saved.save("PolarizationDirection", *polarization);
    if (waveform) {
        // The scalar trait itself does not promise serialization, so the waveform's actual type is
        // asked at run time.
        auto const* persistent = dynamic_cast<SerializationTrait const*>(waveform->get());
        if (!persistent)
            throw std::runtime_error(fmt::format("Waveguide port [{}]: its waveform '{}' cannot be saved.",
                                                 getName(), (*waveform)->getName()));
        saved.save("Waveform", *persistent);
    } else {
        saved.save("Waveform", nlohmann::json(nullptr));
    }
    // The base class adds its own entries to the same local object, and the loop then copies them
    // all across key by key.
    ClientServerObject::save(saved);
    for (auto const& [key, value] : saved.getJson().items())
        properties.save(key, value);
}

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell
