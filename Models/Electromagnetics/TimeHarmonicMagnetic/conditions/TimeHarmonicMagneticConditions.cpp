/*
 * Implements boundary conditions for a complex-valued magnetic field problem: how they are built,
 * checked, stored and applied to the discrete system. Constructors reject missing or impossible
 * inputs by throwing, while the validate methods gather problems into a result that the caller
 * reads. The flux condition acts by fixing unknowns in the variable, whereas the tangential field
 * and surface impedance conditions add boundary forms to a weak form manager. Those two wrap the
 * user's coefficients in small engines that compute sign or material factor point by point, so
 * errors in expressions surface during evaluation rather than at construction. Saving and loading
 * share one set of property keys.
 */
#include "Models/Electromagnetics/TimeHarmonicMagnetic/conditions/TimeHarmonicMagneticConditions.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Base/Traits/Validators.hpp"
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Simulation.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/ComplexForms.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Models/Electromagnetics/Common/RegionSideFaces.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <stdexcept>

namespace ostrel::Electromagnetics::TimeHarmonicMagnetic {

namespace {
// Runs during static initialization, so the classes are registered under their className before
// they are looked up by name. The && chain works left to right and stops at the first false, which
// would leave the later classes unregistered.
bool const
    OSTREL_UNIQUE_NAME(registered) = Serialization::registerClass<NormalMagneticFieldBoundaryCondition>(
                                         NormalMagneticFieldBoundaryCondition::className) &&
                                     Serialization::registerClass<TangentialMagneticFluxBoundaryCondition>(
                                         TangentialMagneticFluxBoundaryCondition::className) &&
                                     Serialization::registerClass<TangentialMagneticFieldBoundaryCondition>(
                                         TangentialMagneticFieldBoundaryCondition::className) &&
                                     Serialization::registerClass<SurfaceImpedanceBoundaryCondition>(
                                         SurfaceImpedanceBoundaryCondition::className);

// Gives a non-const reference to a shared const coefficient so that Eval can be called on it from
// a const evaluate. The pointer is dereferenced, so it must not be null.
template <class C>
C& evaluable(std::shared_ptr<C const> const& c) {
    return const_cast<C&>(*c); // engines evaluate reentrantly
}

/// −w of a 3-vector engine w; +w on the boundary elements whose normal points into the model's region.
class NegatedVector : public ostrel::VectorEngine<NegatedVector> {
public:
    // Leaving out inward passes a null element list on to the orientation test in evaluate.
    NegatedVector(std::shared_ptr<fem::VectorCoefficient const> child,
                  std::shared_ptr<std::vector<char> const> inward = nullptr)
        : VectorEngine(3), child(std::move(child)), inward(std::move(inward)) {
        // The check has to go through this->child: the parameter of the same name hides the member
        // and has already been moved from, so it would always test as null.
        if (!this->child) throw std::invalid_argument("CffCompositeVector: the negated child is null.");
        // Checked once here because evaluate casts away const on the strength of it.
        ostrel::require_reentrant(*this->child, "CffCompositeVector");
    }
    void evaluate(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        evaluable(child).Eval(V, T, ip);
        V.SetSize(3);
        // The sign is chosen per element: for w = (0, 0, 5) the result is (0, 0, -5) where the
        // normal leaves the region and (0, 0, 5) where it enters.
        if (!Common::pointsIntoRegion(inward.get(), T)) V.Neg();
    }

private:
    std::shared_ptr<fem::VectorCoefficient const> child;
    std::shared_ptr<std::vector<char> const> inward;
};

/// c = √(ωσ/(2μ)) at each point.
class CffImpedanceFactor : public ostrel::ScalarEngine<CffImpedanceFactor> {
public:
    // omega is held by value and both coefficients are shared, so the engine stays usable after
    // the condition that made it is gone. The condition's name is kept only for the error message.
    CffImpedanceFactor(double omega, std::shared_ptr<fem::Coefficient const> sigma,
                       std::shared_ptr<fem::Coefficient const> mu, std::string condition)
        : omega(omega), sigma(std::move(sigma)), mu(std::move(mu)), condition(std::move(condition)) {
        // The members are used here, since the parameters were emptied by the moves above. Both
        // must be non-null, as they are dereferenced at once.
        ostrel::require_reentrant(*this->sigma, "SurfaceImpedanceBoundaryCondition");
        ostrel::require_reentrant(*this->mu, "SurfaceImpedanceBoundaryCondition");
    }
    // Evaluates both materials at the same point, checks them, and only then forms the factor, so
    // a bad value never reaches the division or the square root.
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double const s = evaluable(sigma).Eval(T, ip);
        double const m = evaluable(mu).Eval(T, ip);
        // Expressions are checked where they are evaluated (constants when the condition is made).
        if (!(std::isfinite(m) && m > 0.0) || !(std::isfinite(s) && s >= 0.0)) {
            double point[3] = {0.0, 0.0, 0.0};
            // The vector is a view on the array, so Transform writes the physical coordinates
            // straight into point, which the message then prints.
            fem::Vector x(point, 3);
            T.Transform(ip, x);
            // At least one value is bad by now, so false here means the conductivity is at fault.
            // If both are bad, only the permeability is reported.
            bool const permeability = !(std::isfinite(m) && m > 0.0);
            throw std::runtime_error(fmt::format(
                "SurfaceImpedanceBoundaryCondition '{}': the {} is {} at ({:.6g}, {:.6g}, {:.6g}); it must "
                "be "
                "a finite number {}.",
                condition, permeability ? "magnetic permeability" : "electric conductivity",
                permeability ? m : s, point[0], point[1], point[2], permeability ? "> 0 H/m" : ">= 0 S/m"));
        }
        return SurfaceImpedanceBoundaryCondition::impedanceFactor(omega, s, m);
    }

private:
    double omega;
    std::shared_ptr<fem::Coefficient const> sigma;
    std::shared_ptr<fem::Coefficient const> mu;
    std::string condition;
};

/// "Name" and "Marker", both read before either is replaced.
void readNameAndMarker(Properties const& properties, Name& name, Marker& marker) {
    // Reading into locals first means that an exception from either load leaves the caller's name
    // and marker as they were, instead of a new name paired with an old marker.
    Name readName;
    Marker readMarker;
    properties.load(readName, "Name");
    properties.load(readMarker, "Marker");
    name = std::move(readName);
    marker = std::move(readMarker);
}

// Marker check shared by the conditions' validate methods. How much it can test depends on whether
// the context carries a topology.
Validation markerIssues(ConditionTrait const& condition, ValidationContext const& context) {
    if (context.topology) return Validators::validateMarker(condition, context);
    // With no topology, only the kind of entity can be compared: the marker's kind is treated as a
    // bit mask and must share at least one bit with the kinds the condition supports.
    Validation result;
    if ((static_cast<ConditionTrait::EntityMask>(condition.getMarker().getWhere()) &
         condition.supportedEntities()) == 0)
        result.append(Validation::Error("The marker is not supported by the condition " +
                                        std::string(condition.getName())));
    return result;
}
} // namespace

// Default check for conditions without demands on the model, which is why the model argument is
// unnamed and unused.
Validation TimeHarmonicMagneticConditionTrait::validate(ValidationContext const& context,
                                                        TimeHarmonicMagneticModel const&) const {
    return markerIssues(*this, context);
}

// Returns an empty result for formulation A and otherwise one error naming the condition. It
// reports rather than throws, so callers can append it to their other findings.
Validation validateFormulationA(std::string_view kind, std::string_view name,
                                Common::Formulation formulation) {
    Validation result;
    if (formulation == Common::Formulation::A) return result;
    // Any value other than A and TOmega is shown as "Unknown", so the message can still be formed
    // for an unexpected enumerator.
    std::string_view const which = formulation == Common::Formulation::TOmega ? "TOmega" : "Unknown";
    result.append(Validation::Error(
        fmt::format("{} '{}' is not supported with Formulation.{}; use Formulation.A", kind, name, which)));
    return result;
}

// ---- normal field ----------------------------------------------------------------------------------------

NormalMagneticFieldBoundaryCondition::NormalMagneticFieldBoundaryCondition(std::string name,
                                                                           Marker const& marker)
    : SerializableObject(className), marker(marker), name(std::move(name)) {}

NormalMagneticFieldBoundaryCondition::NormalMagneticFieldBoundaryCondition(Properties const& properties)
    : SerializableObject(className) {
    load(properties);
}

Validation NormalMagneticFieldBoundaryCondition::validate(ValidationContext const& context,
                                                          TimeHarmonicMagneticModel const& model) const {
    // Marker and formulation problems are both collected, so one call reports them together.
    Validation result = markerIssues(*this, context);
    result.append(
        validateFormulationA("NormalMagneticFieldBoundaryCondition", getName(), model.getFormulation()));
    return result;
}

void NormalMagneticFieldBoundaryCondition::load(Properties const& properties) {
    readNameAndMarker(properties, name, marker);
}

// The "Name" and "Marker" keys must stay the same as those in readNameAndMarker, or saved
// conditions can no longer be read back.
void NormalMagneticFieldBoundaryCondition::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
    properties.save("Marker", marker);
}

// ---- tangential flux -------------------------------------------------------------------------------------

TangentialMagneticFluxBoundaryCondition::TangentialMagneticFluxBoundaryCondition(std::string name,
                                                                                 Marker const& marker)
    : SerializableObject(className), name(std::move(name)), marker(marker) {}

TangentialMagneticFluxBoundaryCondition::TangentialMagneticFluxBoundaryCondition(Properties const& properties)
    : SerializableObject(className) {
    load(properties);
}

// Imposes a zero tangential component on the marked boundary: it writes the zeros into the
// variable and returns the unknowns the solver must hold fixed. The result always contains an
// array, even if no unknown lies on the marker.
std::optional<fem::Array<int>>
TangentialMagneticFluxBoundaryCondition::setConstraint(GfVariableComplex& variable) const {
    fem::Array<int> const& attributes = marker.getMarker();
    fem::Array<int> dofs;
    // The component argument -1 selects all components of the space. One list is enough because
    // the real and imaginary parts live on the same space.
    variable.getSpace().GetEssentialTrueDofs(attributes, dofs, -1);
    CffConstantVector::CffEngine zero(0.0, 0.0, 0.0);
    // Both parts need the projection: a fixed unknown keeps whatever value the grid function
    // holds, so a part left out would retain its old boundary value.
    variable.getGridFunction().real().ProjectBdrCoefficientTangent(zero, attributes);
    variable.getGridFunction().imag().ProjectBdrCoefficientTangent(zero, attributes);
    return dofs;
}

void TangentialMagneticFluxBoundaryCondition::load(Properties const& properties) {
    readNameAndMarker(properties, name, marker);
}

void TangentialMagneticFluxBoundaryCondition::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
    properties.save("Marker", marker);
}

// ---- tangential field ------------------------------------------------------------------------------------

TangentialMagneticFieldBoundaryCondition::TangentialMagneticFieldBoundaryCondition(
    std::string const& name, Marker const& marker, std::shared_ptr<CffVectorVariableInputTrait> real,
    std::shared_ptr<CffVectorVariableInputTrait> imag)
    : SerializableObject(className), name(name), marker(marker), real(std::move(real)),
      imag(std::move(imag)) {
    // Runs after the members are set, because the check reads both coefficients and puts the name
    // in its message.
    check();
}

TangentialMagneticFieldBoundaryCondition::TangentialMagneticFieldBoundaryCondition(
    Properties const& properties)
    : SerializableObject(className) {
    // The coefficients are restored here and not in load, which replaces only the name and marker.
    // Calling load later on an existing condition therefore keeps its coefficients.
    Serialization::restore(properties, real, "CffVectorReal");
    Serialization::restore(properties, imag, "CffVectorImag");
    load(properties);
    // Must follow load, so that the error for a missing coefficient carries the stored name.
    check();
}

// Both parts are required; a purely real field still needs an imaginary coefficient, for example a
// zero one. If both are null, the real part is the one named.
void TangentialMagneticFieldBoundaryCondition::check() const {
    if (!real || !imag)
        throw std::invalid_argument(fmt::format(
            "TangentialMagneticFieldBoundaryCondition '{}': the {} part of the tangential magnetic field is "
            "missing (null); expected a vector coefficient function.",
            getName(), real ? "imaginary" : "real"));
}

Validation TangentialMagneticFieldBoundaryCondition::validate(ValidationContext const& context,
                                                              TimeHarmonicMagneticModel const& model) const {
    Validation result = markerIssues(*this, context);
    result.append(
        validateFormulationA("TangentialMagneticFieldBoundaryCondition", getName(), model.getFormulation()));
    result.append(Common::regionBoundaryIssues("TangentialMagneticFieldBoundaryCondition", getName(), marker,
                                               model.getMarker()));
    return result;
}

// Adds the prescribed field as a boundary form, with the real and imaginary parts each wrapped so
// that their sign follows the orientation of the boundary element.
void TangentialMagneticFieldBoundaryCondition::registerWeakForms(
    WeakFormManagerComplex& manager, TimeHarmonicMagneticModel const& model) const {
    // The field acts from the model's side: its normal points out of the model's region.
    std::shared_ptr<std::vector<char> const> inward;
    // The orientation list needs the mesh, which is reached through the model's space. Without a
    // space the list stays null, and so no per-element orientation is supplied.
    if (FeSpaceHCurl const* space = model.getFeSpace())
        inward = Common::inwardBoundaryElements(*space->GetMesh(), marker, model.getMarker());
    // Both wrappers share one orientation list, so the real and imaginary parts flip on exactly
    // the same elements.
    std::shared_ptr<fem::VectorCoefficient const> re =
        std::make_shared<NegatedVector const>(real->getEngine(), inward);
    std::shared_ptr<fem::VectorCoefficient const> im =
        std::make_shared<NegatedVector const>(imag->getEngine(), inward);
    manager.addForm<TangentialMagneticFieldBoundaryFormComplex>(marker, std::move(re), std::move(im));
}

void TangentialMagneticFieldBoundaryCondition::load(Properties const& properties) {
    readNameAndMarker(properties, name, marker);
}

void TangentialMagneticFieldBoundaryCondition::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
    properties.save("Marker", marker);
    // These two keys must match the ones restored in the constructor from properties, since load
    // does not read them.
    properties.save("CffVectorReal", real);
    properties.save("CffVectorImag", imag);
}

// ---- surface impedance -----------------------------------------------------------------------------------

SurfaceImpedanceBoundaryCondition::SurfaceImpedanceBoundaryCondition(
    std::string name, Marker const& marker, std::shared_ptr<CffScalarVariableInputTrait> permeability,
    std::shared_ptr<CffScalarVariableInputTrait> conductivity)
    : SerializableObject(className), name(std::move(name)), marker(marker),
      conductivity(std::move(conductivity)), permeability(std::move(permeability)) {
    check();
}

SurfaceImpedanceBoundaryCondition::SurfaceImpedanceBoundaryCondition(Properties const& properties)
    : SerializableObject(className) {
    // Loading the name first lets the final check name the condition in its messages. The
    // coefficients are restored separately because load covers only name and marker.
    load(properties);
    Serialization::restore(properties, conductivity, "ElectricConductivity");
    Serialization::restore(properties, permeability, "MagneticPermeability");
    check();
}

// Tests for null before looking at values, as the later steps rely on both pointers. If both are
// null, the permeability is the one named.
void SurfaceImpedanceBoundaryCondition::check() const {
    if (!permeability || !conductivity)
        throw std::invalid_argument(
            fmt::format("SurfaceImpedanceBoundaryCondition '{}': the {} is missing (null); "
                        "expected a scalar coefficient function.",
                        getName(), permeability ? "electric conductivity" : "magnetic permeability"));
    // Only a constant has a value to test without a point in space, so the cast picks those out.
    // Other coefficients fail the cast, pass here and are tested in CffImpedanceFactor::evaluate.
    if (auto const* mu = dynamic_cast<CffConstantScalar const*>(permeability.get()))
        if (!(std::isfinite(mu->getValue()) && mu->getValue() > 0.0))
            throw std::invalid_argument(fmt::format("SurfaceImpedanceBoundaryCondition '{}': the magnetic "
                                                    "permeability must be a finite number > 0 H/m, got {}.",
                                                    getName(), mu->getValue()));
    // Zero is allowed, unlike for the permeability: it appears in the numerator and merely makes
    // the factor zero.
    if (auto const* sigma = dynamic_cast<CffConstantScalar const*>(conductivity.get()))
        if (!(std::isfinite(sigma->getValue()) && sigma->getValue() >= 0.0))
            throw std::invalid_argument(fmt::format("SurfaceImpedanceBoundaryCondition '{}': the electric "
                                                    "conductivity must be a finite number >= 0 S/m, got {}.",
                                                    getName(), sigma->getValue()));
}

// Requires mu > 0 and a non-negative product of sigma and omega, which the callers' checks on the
// materials support. For copper at 50 Hz, omega = 314.16, sigma = 5.8e7 and mu = 1.2566e-6 give
// 9.11e9 / 1.2566e-6 = 7.25e15, whose root is about 8.51e7.
double SurfaceImpedanceBoundaryCondition::impedanceFactor(double omega, double sigma, double mu) {
    return std::sqrt((sigma * 0.5 * omega) / mu);
}

Validation SurfaceImpedanceBoundaryCondition::validate(ValidationContext const& context,
                                                       TimeHarmonicMagneticModel const& model) const {
    Validation result = markerIssues(*this, context);
    result.append(
        validateFormulationA("SurfaceImpedanceBoundaryCondition", getName(), model.getFormulation()));
    result.append(Common::regionBoundaryIssues("SurfaceImpedanceBoundaryCondition", getName(), marker,
                                               model.getMarker()));
    return result;
}

// Turns the two material coefficients into one pointwise factor and registers it as a tangential
// mass term on the marked boundary.
void SurfaceImpedanceBoundaryCondition::registerWeakForms(WeakFormManagerComplex& manager,
                                                          TimeHarmonicMagneticModel const& model) const {
    // Converts hertz to radians per second, so 50 Hz becomes about 314.16. The value is copied
    // into the factor, which therefore keeps the frequency the model had at registration.
    double const omega = model.getFrequency() * 6.283185307179586;
    std::shared_ptr<fem::Coefficient const> sigma = conductivity->getEngine();
    std::shared_ptr<fem::Coefficient const> mu = permeability->getEngine();
    std::shared_ptr<fem::Coefficient const> factor = std::make_shared<CffImpedanceFactor const>(
        omega, std::move(sigma), std::move(mu), std::string(getName()));
    using Mass = ostrel::Core::WeakForms::ComplexGeneralBilinearForm<
        ostrel::Core::WeakForms::detail::VectorFEMassIntegratorFA>;
    // The same factor c serves as real and imaginary coefficient, giving (1 + i)c. This is iω
    // divided by the surface impedance of a good conductor, whose resistance and reactance are
    // equal.
    manager.addForm<Mass>(marker, factor, factor);
}

void SurfaceImpedanceBoundaryCondition::load(Properties const& properties) {
    readNameAndMarker(properties, name, marker);
}

void SurfaceImpedanceBoundaryCondition::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
    properties.save("Marker", marker);
    // The keys for both materials must match those restored in the constructor from properties.
    properties.save("ElectricConductivity", conductivity);
    properties.save("MagneticPermeability", permeability);
}

} // namespace ostrel::Electromagnetics::TimeHarmonicMagnetic
