/*
 * Solves the modes of a waveguide cross-section and turns one of them into boundary terms that
 * absorb it and, at an input port, launch it. Initialisation solves the port and stores the mode's
 * constants and fields in the condition; registration later reads that state, so it must come
 * second. The absorbing part is a local mass term, joined by a surface-curl term for tilted
 * materials and by a rank-one projection for modes that the local term does not terminate well
 * enough. An input port adds a load built from the incoming wave's fields and, where there is one,
 * the same projection.
 */
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/WaveguidePortConditions.hpp"
#include "Base/Traits/ConditionMarkers.hpp"

#include "Core/Common/ApplicationException.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Common/UniqueName.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/HCurlFullAssembly.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Models/Electromagnetics/Common/BoundaryElements.hpp"
#include "Models/Electromagnetics/Common/ComplexMaterialEngines.hpp"
#include "Models/Electromagnetics/Common/Ports/WaveguidePort.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/TimeHarmonicMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/PerfectConductorConditions.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/SurfaceImpedanceCondition.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/materials/TimeHarmonicMaxwellMaterialTrait.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"
#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/fem/linearform.hpp"
#include "Fem/fem/lininteg_vecfe.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace ostrel::Electromagnetics::TimeHarmonicMaxwell {

namespace {
using cplx = std::complex<double>;

/// The largest defect (Common::HybridPortMode::getTerminationDefect) of a port mode that the local port terms
/// take as exact; a mode beyond it gets the projection on it.
constexpr double maxTerminationDefect = 1e-6;

// Both flags are initialised with the program's static objects, which ties each factory key to its
// class; OSTREL_UNIQUE_NAME lets the two share one written name.
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<WaveguideInputPortCondition>(WaveguideInputPortCondition::factoryKey);
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<WaveguideOutputPortCondition>(WaveguideOutputPortCondition::factoryKey);

// The engine keeps to the model's materials through the accessor given here; each call makes a new
// engine, so callers that need it several times share one pointer.
std::shared_ptr<fem::MatrixCoefficient> reluctivityOf(TimeHarmonicMaxwellModel const& model) {
    return std::make_shared<Common::CffComplexMagneticReluctivity::CffEngine>(
        model, &TimeHarmonicMaxwellMaterialTrait::getReluctivity);
}

/// factor · ν̃ (ν in the port's frame, Common::port_frame_reluctivity), one part of the termination jβν̃.
class ScaledReluctivity : public ostrel::MatrixEngine<ScaledReluctivity> {
public:
    ScaledReluctivity(std::shared_ptr<fem::MatrixCoefficient> nu, double factor)
        : MatrixEngine(3), nu(std::move(nu)), factor(factor) {}
    void evaluate(fem::DenseMatrix& K, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        // The normal computed below is that of the transformation's current point, so the point is
        // set first.
        T.SetIntPoint(&ip);
        nu->Eval(K, T, ip);
        double n[3];
        Common::surface_unit_normal(T, n);
        // K is rewritten in place using the normal, and the scaling follows because it applies to
        // the result in the port's frame.
        Common::port_frame_reluctivity(K, n);
        K *= factor;
    }

private:
    std::shared_ptr<fem::MatrixCoefficient> nu;
    double factor;
};

/// ∫ (n·curl E)(n × ν n)·F on port faces: the part of n × ν curl E that a reluctivity coupling the normal n
/// with the face's plane gives the normal component of curl E (the surface curl of the tangential trace).
/// Zero for ν with n as a principal axis. The sign of n cancels.
class PortSurfaceCurlIntegrator : public fem::BilinearFormIntegrator {
public:
    explicit PortSurfaceCurlIntegrator(fem::MatrixCoefficient& nu) : nu(nu) {}
    // Row i belongs to the test function and column j to the trial function whose surface curl is
    // taken, so the element matrix is in general not symmetric.
    void AssembleElementMatrix(fem::FiniteElement const& el, fem::ElementTransformation& T,
                               fem::DenseMatrix& elmat) override {
        int const n = el.GetDof();
        elmat.SetSize(n);
        elmat = 0.0;
        fem::DenseMatrix vshape, curl, N;
        // The integrand is a product of a shape function and a curl with a factor that may vary
        // over the face, hence an order above twice the element's: order 1 gives a rule of order
        // 4.
        fem::IntegrationRule const& ir = fem::IntRules.Get(el.GetGeomType(), 2 * el.GetOrder() + 2);
        for (int q = 0; q < ir.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = ir.IntPoint(q);
            T.SetIntPoint(&ip);
            double normal[3];
            Common::surface_unit_normal(T, normal);
            nu.Eval(N, T, ip);
            double nun[3] = {0.0, 0.0, 0.0};
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    nun[i] += N(i, j) * normal[j];
            // v = n × (ν n) vanishes when ν n is parallel to n. With n = (0, 0, 1) and ν having 2
            // on the diagonal and 1 at (0, 2) and (2, 0), ν n = (1, 0, 2) and v = (0, 1, 0).
            double const v[3] = {normal[1] * nun[2] - normal[2] * nun[1],
                                 normal[2] * nun[0] - normal[0] * nun[2],
                                 normal[0] * nun[1] - normal[1] * nun[0]};
            el.CalcVShape(T, vshape);
            el.CalcPhysCurlShape(T, curl);
            double const w = ip.weight * std::fabs(T.Weight());
            for (int i = 0; i < n; ++i) {
                double vi = 0.0;
                // The bound on the width keeps the loop inside vshape should the element deliver
                // fewer than three components.
                for (int d = 0; d < 3 && d < vshape.Width(); ++d)
                    vi += v[d] * vshape(i, d);
                // On a face the curl of a tangential field has a single component, along the
                // normal, which is why column 0 is read.
                for (int j = 0; j < n; ++j)
                    elmat(i, j) += w * vi * curl(j, 0);
            }
        }
    }

private:
    fem::MatrixCoefficient& nu;
};

/// One part of ν̃ Σ_k c_k f_k on a port face, f_k fields of the model's space (a port mode's e_t or g written
/// onto the port dofs) read in the volume element behind the face, their tangential parts only: the load of
/// an incident mode (2jβ_t ν̃ e_t, or the terms of an incoming wave) and the vectors of a port's projection.
class PortTraceField : public ostrel::VectorEngine<PortTraceField> {
public:
    using Terms = std::vector<std::pair<std::shared_ptr<fem::ComplexGridFunction>, cplx>>;
    PortTraceField(std::shared_ptr<fem::MatrixCoefficient> nu, Terms terms, bool imaginary)
        : VectorEngine(3), nu(std::move(nu)), terms(std::move(terms)), imaginary(imaginary) {}

    // Sums the complex terms first and applies the reluctivity once. The engine is real-valued, so
    // a complex load takes two instances that differ in the flag alone.
    void evaluate(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        fem::Vector n(3), fr(3), fi(3);
        Common::boundaryNormal(T, ip, n);
        fem::IntegrationPoint elementPoint;
        // The fields live on the volume mesh and cannot be read at a face point directly; the
        // point is mapped into the element behind the face, and the same element and point serve
        // all the terms.
        int const element = Common::adjacentElementPoint(T, ip, elementPoint);
        cplx value[3] = {0.0, 0.0, 0.0};
        double tr[3], ti[3];
        for (auto const& [field, c] : terms) {
            field->real().GetVectorValue(element, elementPoint, fr);
            field->imag().GetVectorValue(element, elementPoint, fi);
            // The normal part is removed from the real and imaginary parts separately, before they
            // are combined with the complex factor c.
            tangential(n, fr, tr);
            tangential(n, fi, ti);
            for (int i = 0; i < 3; ++i)
                value[i] += c * cplx(tr[i], ti[i]);
        }
        fem::DenseMatrix N(3);
        // The point is set again because the material is evaluated on T itself, after T has been
        // passed to the helpers above.
        T.SetIntPoint(&ip);
        nu->Eval(N, T, ip);
        double normal[3] = {n(0), n(1), n(2)};
        Common::port_frame_reluctivity(N, normal);
        for (int i = 0; i < 3; ++i) {
            cplx sum = 0.0;
            for (int j = 0; j < 3; ++j)
                sum += N(i, j) * value[j];
            // Of the complex sum one part is returned; the other is computed again by the engine
            // built with the opposite flag.
            V(i) = imaginary ? sum.imag() : sum.real();
        }
    }

private:
    // Subtracts the normal component and needs n to have unit length: n = (0, 0, 1) and e = (3, 4,
    // 5) give t = (3, 4, 0).
    static void tangential(fem::Vector const& n, fem::Vector const& e, double t[3]) {
        double const en = e(0) * n(0) + e(1) * n(1) + e(2) * n(2);
        for (int i = 0; i < 3; ++i)
            t[i] = e(i) - en * n(i);
    }

    std::shared_ptr<fem::MatrixCoefficient> nu;
    Terms terms;
    bool imaginary;
};

/// ∫ ν̃ Σ_k c_k f_k·φ_i over the port faces of `marker`, for every dof i of the space.
std::vector<cplx> port_trace_vector(fem::FiniteElementSpace& space, Marker const& marker,
                                    std::shared_ptr<fem::MatrixCoefficient> const& nu,
                                    PortTraceField::Terms const& terms) {
    // One entry for each local vector dof of the space; dofs whose shape functions have no trace
    // on the marked faces stay 0.
    std::vector<cplx> result(static_cast<std::size_t>(space.GetVSize()), 0.0);
    // A linear form is real, so the complex vector is assembled in two passes and the second is
    // added as the imaginary part. The coefficient and the attribute array are locals of the pass
    // and must live until Assemble has used them.
    for (bool imaginary : {false, true}) {
        PortTraceField coefficient(nu, terms, imaginary);
        fem::LinearForm form(&space);
        fem::Array<int> attributes(marker.getMarker());
        form.AddBoundaryIntegrator(new fem::VectorFEDomainLFIntegrator(coefficient), attributes);
        form.Assemble();
        for (int i = 0; i < form.Size(); ++i)
            result[static_cast<std::size_t>(i)] += imaginary ? cplx(0.0, form[i]) : cplx(form[i], 0.0);
    }
    return result;
}

// Returns the index it was given, so that the check can stand in a constructor's initialiser list.
int checkedIndex(std::string_view kind, std::string_view name, int index) {
    if (index < 0)
        throw ApplicationException("{} '{}': the mode index must not be negative, got {}.", kind, name,
                                   index);
    return index;
}

/// A polarisation direction must be finite and not zero (its part in the port's plane is checked when the
/// port is solved).
std::optional<FixedVector> checkedPolarization(std::string_view kind, std::string_view name,
                                               std::optional<FixedVector> const& direction) {
    if (!direction) return direction;
    FixedVector const& d = *direction;
    double const length = std::sqrt(d(0) * d(0) + d(1) * d(1) + d(2) * d(2));
    // A NaN or infinite component makes the length non-finite. The length is formed from squares
    // in double precision, so a component of 1e200 overflows to infinity and is refused too, while
    // (0, 0, 2) passes and is returned without being normalised.
    if (!std::isfinite(length) || !(length > 0.0))
        throw ApplicationException(
            "{} '{}': the polarization direction must be a finite non-zero vector, got "
            "({}, {}, {}).",
            kind, name, d(0), d(1), d(2));
    return direction;
}

// Gives the short class name for messages; whatever is not the input port's key is reported as an
// output port.
std::string_view kindOf(std::string_view className) {
    return className == WaveguideInputPortCondition::factoryKey ? "WaveguideInputPortCondition"
                                                                : "WaveguideOutputPortCondition";
}
} // namespace

// Gathers the boundary attributes that the port solver treats as walls: those held by perfect
// electric conductors, impedance surfaces and ports, less the attributes in own. The port being
// solved is itself among the model's conditions, so without that last step its own faces would be
// listed.
fem::Array<int> get_condition_attributes(TimeHarmonicMaxwellModel const& model, fem::Array<int> const& own) {
    std::vector<int> all;
    for (auto const& condition : model.getConditions()) {
        auto const* c = condition.get();
        if (dynamic_cast<PerfectElectricConductorCondition const*>(c) ||
            dynamic_cast<SurfaceImpedanceCondition const*>(c) ||
            dynamic_cast<WaveguidePortConditionBase const*>(c))
            for (int a : c->getMarker().getAssociatedAttributes())
                all.push_back(a);
    }
    // unique removes neighbouring duplicates alone, so the list is sorted first. A conductor on
    // [3, 1] and an impedance surface on [3, 5] with own = [5] give [1, 3].
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    fem::Array<int> result;
    for (int a : all)
        if (std::find(own.begin(), own.end(), a) == own.end()) result.Append(a);
    return result;
}

// Compares the port's attributes with those of each perfect electric conductor in turn and throws
// at the first one that overlaps: a conductor on [2, 4] and a port on [4, 5] are refused for [4].
void refuse_conductor_on_port(TimeHarmonicMaxwellModel const& model, Marker const& port,
                              std::string const& who) {
    fem::Array<int> const& own = port.getAssociatedAttributes();
    for (auto const& condition : model.getConditions()) {
        auto const* conductor = dynamic_cast<PerfectElectricConductorCondition const*>(condition.get());
        if (!conductor) continue;
        std::vector<int> shared;
        for (int a : conductor->getMarker().getAssociatedAttributes())
            if (std::find(own.begin(), own.end(), a) != own.end()) shared.push_back(a);
        // Sorted and freed of duplicates for the message; the decision depends only on whether the
        // list is empty.
        std::sort(shared.begin(), shared.end());
        shared.erase(std::unique(shared.begin(), shared.end()), shared.end());
        if (!shared.empty())
            throw ApplicationException(
                "{}: its faces on boundary attributes [{}] are also held by the perfect electric conductor "
                "'{}', which would short the port; a port needs faces of its own.",
                who, fmt::join(shared, ", "), conductor->getName());
    }
}

std::unique_ptr<Common::WaveguidePort> solve_model_port(TimeHarmonicMaxwellModel const& model,
                                                        Marker const& marker, int count,
                                                        std::string const& name,
                                                        std::optional<FixedVector> const& polarization) {
    // The port is built on the model's finite element space, which is dereferenced below, so this
    // has to be checked before the solve.
    if (!model.getFeSpace())
        throw ApplicationException("{}: the time-harmonic Maxwell model is not initialised.", name);
    fem::Array<int> const walls = get_condition_attributes(model, marker.getAssociatedAttributes());
    auto permittivity = std::make_shared<Common::CffComplexElectricPermittivity::CffEngine>(
        model, &TimeHarmonicMaxwellMaterialTrait::getPermittivity);
    auto conductivity = std::make_shared<Common::CffComplexElectricConductivity::CffEngine>(
        model, &TimeHarmonicMaxwellMaterialTrait::getConductivity);
    // The solver takes a plain array; an empty optional is passed on as such and leaves the
    // direction open.
    std::optional<std::array<double, 3>> direction;
    if (polarization)
        direction = std::array<double, 3>{(*polarization)(0), (*polarization)(1), (*polarization)(2)};
    // count is the number of modes asked for, so a caller that wants mode k must pass at least k +
    // 1. The materials are handed over as engines on the model, so the port sees the same
    // permittivity, conductivity and reluctivity as the domain.
    return std::make_unique<Common::WaveguidePort>(
        count, marker, walls, model.getFrequency(), permittivity, conductivity, reluctivityOf(model),
        *model.getFeSpace(), model.getOrder(), name, Common::WaveguidePort::PencilObserver{}, direction);
}

WaveguidePortConditionBase::WaveguidePortConditionBase(std::string_view className, std::string const& name,
                                                       Marker const& marker, int modeIndex,
                                                       std::optional<FixedVector> const& polarization)
    : TimeHarmonicMaxwellBoundaryCondition(className, name, marker),
      modeIndex(checkedIndex(kindOf(className), name, modeIndex)),
      polarization(checkedPolarization(kindOf(className), name, polarization)) {
    Validators::requireSupportedMarker(*this); // a port lies on boundary faces
}

WaveguidePortConditionBase::WaveguidePortConditionBase(std::string_view className,
                                                       Properties const& properties)
    : TimeHarmonicMaxwellBoundaryCondition(className, properties) {
    // The index is read into a local and checked before it is stored. getName may be used for the
    // message because the base constructor has already loaded the name.
    int index = 0;
    properties.load(index, "ModeIndex");
    modeIndex = checkedIndex(kindOf(className), getName(), index);
    // The direction is optional: a missing key and an explicit null both leave polarization empty.
    if (properties.hasKey("PolarizationDirection") &&
        !properties.getJson().at("PolarizationDirection").is_null()) {
        FixedVector direction;
        properties.load(direction, "PolarizationDirection");
        polarization = checkedPolarization(kindOf(className), getName(), direction);
    }
}

void WaveguidePortConditionBase::save(Properties& properties) const {
    TimeHarmonicMaxwellBoundaryCondition::save(properties);
    properties.save("ModeIndex", modeIndex);
    // Written only when set, so that restoring finds no key and again gets an empty direction.
    if (polarization) properties.save("PolarizationDirection", *polarization);
}

// Prefix of the error messages; an input port named in1 gives WaveguideInputPortCondition 'in1'.
std::string WaveguidePortConditionBase::describe() const {
    return fmt::format("{} '{}'", kindOf(getClassName()), getName());
}

std::unique_ptr<Common::WaveguidePort>
WaveguidePortConditionBase::solvePort(TimeHarmonicMaxwellModel const& model) const {
    // Checked before the solve, so an overlapping conductor is reported by name and no mode
    // computation is spent on it.
    refuse_conductor_on_port(model, marker, describe());
    // Indices start at 0: mode 0 needs one mode solved, mode 2 needs three.
    auto port = solve_model_port(model, marker, modeIndex + 1, describe(), polarization);
    // A tilted material's waves travelling in and out are paired mode by mode; the members of a degenerate
    // set are not.
    if (port->getTiltedMaterial().measure > 0.0) {
        if (port->getMode(modeIndex)->isDegenerate())
            port->refuseTiltedMaterial(describe(),
                                       fmt::format("its mode {} is degenerate, whose members the port "
                                                   "does not pair between the two directions",
                                                   modeIndex));
    }
    return port;
}

void WaveguidePortConditionBase::keepProjectedMode(TimeHarmonicMaxwellModel const& model,
                                                   Common::HybridPortMode const& mode) {
    // Small defects need no projection, and the fields are cleared so that a repeated
    // initialisation does not keep those of an earlier mode. Null pointers are what
    // registerPortTerms reads as no projection: a defect of 1e-8 clears them, one of 1e-3 goes on
    // to store both fields.
    if (!(mode.getTerminationDefect() > maxTerminationDefect)) {
        projectedField.reset();
        projectedGradient.reset();
        return;
    }
    auto field = std::make_shared<fem::ComplexGridFunction>(model.getFeSpace().get());
    auto gradient = std::make_shared<fem::ComplexGridFunction>(model.getFeSpace().get());
    // The transfers write onto the port's dofs; the rest must hold zero, because the fields are
    // later read through whole elements and summed over all dofs.
    for (auto* f : {field.get(), gradient.get()}) {
        f->real() = 0.0;
        f->imag() = 0.0;
    }
    mode.transferTransverseField(*field);
    mode.transferLongitudinalGradient(*gradient);
    // The members are replaced together, after both transfers have succeeded, so the field and its
    // gradient belong to the same mode.
    projectedField = std::move(field);
    projectedGradient = std::move(gradient);
}

std::vector<cplx> WaveguidePortConditionBase::registerPortTerms(WeakFormManagerComplex& manager,
                                                                TimeHarmonicMaxwellModel const& model) const {
    // One reluctivity engine is shared by the forms and vectors below.
    auto const nu = reluctivityOf(model);
    using Form = ostrel::Core::WeakForms::ComplexGeneralBilinearForm<
        ostrel::Core::WeakForms::detail::VectorFEMassIntegratorFA>;
    // The real and imaginary parts of jβ_t, with β_t = a + ib, are −b and a. For β_t = 100 − 2i
    // the real form gets the factor 2 and the imaginary one 100.
    manager.addForm<Form>(marker,
                          std::shared_ptr<fem::MatrixCoefficient const>(
                              std::make_shared<ScaledReluctivity>(nu, -termination.imag())),
                          std::shared_ptr<fem::MatrixCoefficient const>(
                              std::make_shared<ScaledReluctivity>(nu, termination.real())));
    if (tilted) {
        using Curl = ostrel::Core::WeakForms::ComplexGeneralBilinearForm<PortSurfaceCurlIntegrator>;
        // The surface-curl term is real, but the complex form takes a coefficient for each part; a
        // zero matrix makes the imaginary one vanish.
        fem::DenseMatrix zero(3);
        zero = 0.0;
        manager.addForm<Curl>(marker, std::shared_ptr<fem::MatrixCoefficient const>(nu),
                              std::shared_ptr<fem::MatrixCoefficient const>(
                                  std::make_shared<fem::MatrixConstantCoefficient>(zero)));
    }
    // An empty vector tells the caller that no projection was added.
    if (!projectedField) return {};
    // The rest of the mode's magnetic trace, d = ν̃ (g/(jβ) + j(β − β_t) e_t), as much as the field holds of
    // the mode: u_i = ∫ d·φ_i, w_j = ∫ φ_j·h / ⟨e_t, h⟩ with h = ν̃ (jβ e_t + g/(jβ)).
    cplx const j(0.0, 1.0), q = j * beta;
    // Both vectors are built from the same two fields and differ in the factor of e_t. For β = 100
    // and β_t = 98 it is 2j in u and 100j in w, with −0.01j for the gradient in both. The
    // divisions by q need β to be non-zero.
    fem::FiniteElementSpace& space = *model.getFeSpace();
    std::vector<cplx> const u = port_trace_vector(
        space, marker, nu, {{projectedField, j * (beta - termination)}, {projectedGradient, 1.0 / q}});
    std::vector<cplx> w =
        port_trace_vector(space, marker, nu, {{projectedField, q}, {projectedGradient, 1.0 / q}});
    // The pairing of w with the mode's own field, taken without complex conjugation, as the
    // projection is linear in the field and not antilinear.
    cplx self = 0.0;
    for (std::size_t i = 0; i < w.size(); ++i)
        self += w[i] * cplx(projectedField->real()(static_cast<int>(i)),
                            projectedField->imag()(static_cast<int>(i)));
    // The first test is negated so that it also stops a NaN; the second stops an infinite value.
    // Either would spoil the whole rank-one term after the division.
    if (!(std::abs(self) > 0.0) || !std::isfinite(std::abs(self)))
        throw ApplicationException("{}: the projection on mode {} at {:g} Hz is {}{:+}i on the mode itself, "
                                   "which cannot be normalised.",
                                   describe(), modeIndex, model.getFrequency(), self.real(), self.imag());
    // After this the projection of the mode's own field is 1, so w applied to a field gives the
    // amplitude with which it holds the mode.
    for (cplx& value : w)
        value /= self;
    // The term couples the port's dofs with one another through two vectors instead of a dense
    // matrix. w is returned because an input port must project its incoming field in the same way.
    manager.addRankOneTerm(u, w);
    return w;
}

// Absorbing terms alone, as an output port needs; the projection vector is dropped because there
// is no incident wave to apply it to.
void WaveguidePortConditionBase::registerWeakForms(WeakFormManagerComplex& manager,
                                                   TimeHarmonicMaxwellModel const& model) const {
    registerPortTerms(manager, model);
}

WaveguideInputPortCondition::WaveguideInputPortCondition(std::string const& name, Marker const& marker,
                                                         int modeIndex,
                                                         std::optional<FixedVector> const& polarization)
    : WaveguidePortConditionBase(factoryKey, name, marker, modeIndex, polarization) {}
WaveguideInputPortCondition::WaveguideInputPortCondition(Properties const& properties)
    : WaveguidePortConditionBase(factoryKey, properties) {}

void WaveguideInputPortCondition::initialize(TimeHarmonicMaxwellModel const& model) {
    // The port is local to this method: what registration needs later is copied into members or
    // onto fields of the model's space.
    auto port = solvePort(model);
    auto const mode = port->getMode(modeIndex);
    cplx const b = mode->getPropagationConstant();
    // Stops before a member is changed, so a refused mode leaves the condition's state as it was.
    if (mode->isEvanescent())
        throw ApplicationException(
            "{}: mode {} is evanescent at {:.9g} Hz (beta = {:.6g}{:+.6g}i rad/m) and cannot be launched.",
            describe(), modeIndex, model.getFrequency(), b.real(), b.imag());
    // A warning and not an error: the launch is still valid, and a polarisation direction that
    // fixes the member silences it.
    if (mode->isDegenerate() && !port->hasFixedPolarisation(modeIndex))
        Logger::log(
            Verbosity::WARNING,
            "[WaveguideInputPort '{}'] launched mode {} is (near-)degenerate; the chosen member of the "
            "degenerate set is arbitrary, so mode-specific field results may be non-reproducible.",
            getName(), modeIndex);
    // The incident wave travels into the domain, against the port's outward normal: for a tilted material
    // another field than the outgoing mode's, launched by ν̃ ((jβ_t − γ_in) e_in − g_in/γ_in) (the outgoing
    // wave's terms minus the incoming wave's magnetic trace; its surface-curl parts cancel), with the
    // projection's α(e_in) d when the mode is projected (registerWeakForms).
    bool const tiltedPort = port->getTiltedMaterial().measure > 0.0;
    auto const in = port->getIncomingMode(modeIndex);
    auto field = std::make_shared<fem::ComplexGridFunction>(model.getFeSpace().get());
    field->real() = 0.0;
    field->imag() = 0.0;
    in->transferTransverseField(*field);
    std::shared_ptr<fem::ComplexGridFunction> gradient;
    // These stay 0 and unused for an exact mode without tilt, whose load is formed from the
    // termination constant alone.
    cplx ke = 0.0, kg = 0.0;
    bool const projected = mode->getTerminationDefect() > maxTerminationDefect;
    if (tiltedPort || projected) {
        gradient = std::make_shared<fem::ComplexGridFunction>(model.getFeSpace().get());
        gradient->real() = 0.0;
        gradient->imag() = 0.0;
        in->transferLongitudinalGradient(*gradient);
        // Without a tilt the incoming wave is the outgoing mode's mirror image: e_t and g alike, γ_in = −jβ.
        cplx const gammaIn = cplx(0.0, 1.0) * (tiltedPort ? in->getPropagationConstant() : -b);
        // Factors of e_in and g_in in the load. Without a tilt, β = 100 and β_t = 98 give γ_in =
        // −100j, so ke = 98j + 100j = 198j and kg = 1/(100j) = −0.01j.
        ke = cplx(0.0, 1.0) * mode->getTerminationConstant() - gammaIn;
        kg = -1.0 / gammaIn;
    }
    // Uses the outgoing mode, not the incoming one: the projection measures and absorbs what
    // leaves through the port.
    keepProjectedMode(model, *mode);
    beta = b;
    termination = mode->getTerminationConstant();
    tilted = tiltedPort;
    // A non-null incident field marks the condition as initialised, and a null gradient selects
    // the simple load in registerWeakForms.
    incident = std::move(field);
    incidentGradient = std::move(gradient);
    loadTransverse = ke;
    loadGradient = kg;
}

void WaveguideInputPortCondition::registerWeakForms(WeakFormManagerComplex& manager,
                                                    TimeHarmonicMaxwellModel const& model) const {
    if (!incident)
        throw ApplicationException("{}: the port modes are not solved; the model registers the forms after "
                                   "initialising its conditions.",
                                   describe());
    // Comes first because the load below needs the normalised projection vector that the port
    // terms return.
    std::vector<cplx> const projection = registerPortTerms(manager, model);
    auto const nu = reluctivityOf(model);
    using Load = ostrel::Core::WeakForms::ComplexGeneralLinearForm<
        ostrel::Core::WeakForms::detail::VectorFEDomainLFIntegratorFA>;
    PortTraceField::Terms terms;
    if (incidentGradient) {
        terms = {{incident, loadTransverse}, {incidentGradient, loadGradient}};
        // A projection implies that the defect exceeded the limit, and then initialize has stored
        // the gradient as well, so this case can be handled inside the branch.
        if (!projection.empty()) {
            // α(e_in) d, d = ν̃ (g/(jβ) + j(β − β_t) e_t) of the outgoing mode.
            cplx alpha = 0.0;
            // α is the amplitude that the projection finds in the incoming field; the rank-one
            // term acts on that field too, and the load has to balance it.
            for (std::size_t i = 0; i < projection.size(); ++i) {
                int const k = static_cast<int>(i);
                alpha += projection[i] * cplx(incident->real()(k), incident->imag()(k));
            }
            cplx const j(0.0, 1.0);
            // Without a tilt the incoming fields equal the mode's and α is 1. With β = 100 and β_t
            // = 98 the factors of e_t add up to 198j + 2j = 200j = 2jβ, and those of g to −0.02j =
            // 2/(jβ), so β_t drops out of the total load.
            terms.emplace_back(projectedField, alpha * j * (beta - termination));
            terms.emplace_back(projectedGradient, alpha / (j * beta));
        }
    } else {
        // The incoming and the outgoing wave contribute jβ_t each: β_t = 100 − 2i gives the factor
        // 4 + 200i.
        terms = {{incident, cplx(0.0, 2.0) * termination}};
    }
    // The two coefficients get the same terms and differ in the part they return, which makes them
    // the real and imaginary load.
    manager.addForm<Load>(marker, std::make_shared<PortTraceField const>(nu, terms, false),
                          std::make_shared<PortTraceField const>(nu, terms, true));
}

WaveguideOutputPortCondition::WaveguideOutputPortCondition(std::string const& name, Marker const& marker,
                                                           int modeIndex,
                                                           std::optional<FixedVector> const& polarization)
    : WaveguidePortConditionBase(factoryKey, name, marker, modeIndex, polarization) {}
WaveguideOutputPortCondition::WaveguideOutputPortCondition(Properties const& properties)
    : WaveguidePortConditionBase(factoryKey, properties) {}

// Same solve and stored constants as for the input port, but no incident field is kept, and the
// forms are registered by the base class.
void WaveguideOutputPortCondition::initialize(TimeHarmonicMaxwellModel const& model) {
    auto const port = solvePort(model);
    auto const mode = port->getMode(modeIndex);
    cplx const b = mode->getPropagationConstant();
    // An evanescent mode carries no power to absorb: its termination would be reactive, and the field the
    // port lets through would not be the outgoing wave of any propagating mode.
    if (mode->isEvanescent())
        throw ApplicationException(
            "{}: mode {} is evanescent at {:g} Hz (beta = {:.6g}{:+.6g}i rad/m) and cannot be terminated; an "
            "output "
            "port absorbs a propagating mode. Raise the frequency or choose a lower mode.",
            describe(), modeIndex, model.getFrequency(), b.real(), b.imag());
    // Runs after the evanescent check, so the fields kept for the projection belong to a mode that
    // has been accepted.
    keepProjectedMode(model, *mode);
    beta = b;
    termination = mode->getTerminationConstant();
    // Decides whether registerPortTerms adds the surface-curl form; a measure of 0 leaves it out.
    tilted = port->getTiltedMaterial().measure > 0.0;
}

} // namespace ostrel::Electromagnetics::TimeHarmonicMaxwell
