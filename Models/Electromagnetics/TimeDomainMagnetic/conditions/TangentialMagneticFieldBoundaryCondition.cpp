/*
 * Prescribes a magnetic field H on a boundary through two routes that share one field.
 * registerWeakForms adds a tangential load built from −H, with the sign adapted to the side on
 * which the model's region lies, while setConstraint, in the T-Ω formulation only, writes the
 * potential −H·x on the boundary and returns its dofs. Both obtain the field through
 * fieldEngine(), which refuses a missing field or one without three components. A field restored
 * from properties may be null, so that test is made at use and also reported by validate().
 */
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFieldBoundaryCondition.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Fem/fem/lininteg_vecfe.hpp"
#include "Models/Electromagnetics/Common/RegionSideFaces.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

namespace {
bool const
    OSTREL_UNIQUE_NAME(registered) = Serialization::registerClass<TangentialMagneticFieldBoundaryCondition>(
        TangentialMagneticFieldBoundaryCondition::className);

// Used as the prefix of error messages, as the name given to the reentrancy checks and in the
// label of the registered form.
char const* const owner = "TangentialMagneticFieldBoundaryCondition";

// The reference points into the object held by the shared pointer, so the caller must keep that
// pointer alive while using it. The pointer must not be null, which fieldEngine() ensures for the
// field.
fem::VectorCoefficient& evaluable(std::shared_ptr<fem::VectorCoefficient const> const& engine) {
    // The library evaluates through non-const references; engines do not change when evaluated.
    return const_cast<fem::VectorCoefficient&>(*engine);
}

/// −H at each point; +H on the boundary elements whose normal points into the model's region (the load
/// n × H acts from the model's side).
class NegatedField : public ostrel::VectorEngine<NegatedField> {
public:
    // The base is initialised before the members, so GetVDim() still reads the parameter before it
    // is moved from. The body must use this->field, because the plain name means the emptied
    // parameter.
    NegatedField(std::shared_ptr<fem::VectorCoefficient const> field,
                 std::shared_ptr<std::vector<char> const> inward)
        : VectorEngine(field->GetVDim()), field(std::move(field)), inward(std::move(inward)) {
        ostrel::require_reentrant(*this->field, owner);
    }
    void evaluate(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        evaluable(field).Eval(V, T, ip);
        // For H = (0, 0, 5) the result is (0, 0, −5) where the normal points out of the region,
        // and stays (0, 0, 5) where it points in. Reversing the normal flips n × H, and the
        // changed sign of the field cancels that.
        if (!Common::pointsIntoRegion(inward.get(), T)) V.Neg();
    }

private:
    std::shared_ptr<fem::VectorCoefficient const> field;
    std::shared_ptr<std::vector<char> const> inward;
};

/// −H·x, the scalar potential of the uniform field H (H = −∇Ω), with x the point's position.
class UniformFieldPotential : public ostrel::ScalarEngine<UniformFieldPotential> {
public:
    explicit UniformFieldPotential(std::shared_ptr<fem::VectorCoefficient const> field)
        : field(std::move(field)), position(std::make_shared<CffPosition::CffEngine const>()) {
        ostrel::require_reentrant(*this->field, owner);
        ostrel::require_reentrant(*position, owner);
    }
    // With H = (0, 0, 2) at x = (1, 1, 3) this gives −6. The gradient of −H·x is −H only where H
    // does not vary with position. The potential is zero at the origin, which fixes its free
    // constant. Both vectors are local, so evaluations share no scratch storage here.
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        fem::Vector H(3);
        fem::Vector x(3);
        evaluable(field).Eval(H, T, ip);
        evaluable(position).Eval(x, T, ip);
        return -(H(0) * x(0) + H(1) * x(1) + H(2) * x(2));
    }

private:
    std::shared_ptr<fem::VectorCoefficient const> field;
    std::shared_ptr<fem::VectorCoefficient const> position;
};
} // namespace

TangentialMagneticFieldBoundaryCondition::TangentialMagneticFieldBoundaryCondition(
    std::string name, Marker const& marker, std::shared_ptr<CffVectorVariableInputTrait> field)
    : SerializableObject(className), name(std::move(name)), marker(marker), field(std::move(field)) {
    // Tests the member, since the parameter of the same name has been moved from and would be null
    // at this point.
    if (!this->field)
        throw std::invalid_argument(fmt::format(
            "{} '{}': no tangential magnetic field was given (null); expected a vector coefficient "
            "function.",
            owner, getName()));
}

TangentialMagneticFieldBoundaryCondition::TangentialMagneticFieldBoundaryCondition(
    Properties const& properties)
    : SerializableObject(className) {
    properties.load(name, "Name");
    properties.load(marker, "Marker");
    // No null test follows: an object restored without a field can be constructed and then be
    // reported by validate(), whereas fieldEngine() throws.
    Serialization::restore(properties, field, "CffVector");
}

TangentialMagneticFieldBoundaryCondition
TangentialMagneticFieldBoundaryCondition::Constant(std::string name, Marker const& marker, double x, double y,
                                                   double z) {
    return TangentialMagneticFieldBoundaryCondition(std::move(name), marker,
                                                    std::make_shared<CffConstantVector>(x, y, z));
}

// Asks the field for its engine on each call and keeps no copy in the condition. The tests run in
// order, null field, null engine, then size, because each one dereferences what the one before has
// established.
std::shared_ptr<fem::VectorCoefficient const> TangentialMagneticFieldBoundaryCondition::fieldEngine() const {
    if (!field)
        throw std::runtime_error(
            fmt::format("{} '{}': the condition has no tangential magnetic field (it was "
                        "restored from null); expected a vector coefficient function.",
                        owner, getName()));
    std::shared_ptr<fem::VectorCoefficient const> engine = field->getEngine();
    if (!engine)
        throw std::runtime_error(
            fmt::format("{} '{}': the field '{}' gave no engine.", owner, getName(), field->getName()));
    if (engine->GetVDim() != 3)
        throw std::runtime_error(fmt::format("{} '{}': the field '{}' has {} components; expected 3.", owner,
                                             getName(), field->getName(), engine->GetVDim()));
    return engine;
}

void TangentialMagneticFieldBoundaryCondition::registerWeakForms(WeakFormManager& manager,
                                                                 TimeDomainMagneticModel const& model) const {
    using TangentLoad =
        ostrel::Core::WeakForms::GeneralLinearForm<fem::VectorFEBoundaryTangentLFIntegrator, 0, false>;
    // The flags are worked out on the mesh of the manager's field 0, from this condition's marker
    // and the model's own, and are handed to the load for the sign choice at each point.
    std::shared_ptr<std::vector<char> const> inward =
        Common::inwardBoundaryElements(*manager.getField(0).getSpace().GetMesh(), marker, model.getMarker());
    // The load shares ownership of the field engine and the flags, so both outlive this call for
    // as long as the load is held. If fieldEngine() throws, no form has been added.
    std::shared_ptr<fem::VectorCoefficient const> load =
        std::make_shared<NegatedField const>(fieldEngine(), std::move(inward));
    manager.addForm<TangentLoad>(fmt::format("{}({})", owner, getName()), marker, std::move(load));
}

std::optional<fem::Array<int>>
TangentialMagneticFieldBoundaryCondition::setConstraint(GfVariable& variable,
                                                        TimeDomainMagneticModel const& model) const {
    if (model.getFormulation() != Common::Formulation::TOmega) return std::nullopt;
    fem::Array<int> const& attributes = marker.getMarker();
    fem::Array<int> dofs;
    variable.getSpace().GetEssentialTrueDofs(attributes, dofs, -1);
    // Built before the projection, so an unusable field throws while the variable still has its
    // old values. It is a local object, needed only until the projection returns.
    UniformFieldPotential potential(fieldEngine());
    fem::Coefficient* coefficients[1] = {&potential};
    variable.getGridFunction().ProjectBdrCoefficient(coefficients, attributes);
    return dofs;
}

Validation TangentialMagneticFieldBoundaryCondition::validate(ValidationContext const& context) const {
    Validation result = TimeDomainMagneticConditionTrait::validate(context);
    // A missing field becomes an error in the result here, not an exception, so it is reported
    // together with the findings of the base checks.
    if (!field)
        result.append(Validation::Error(
            fmt::format("Condition '{}' has no tangential magnetic field (restored from null).", getName())));
    return result;
}

void TangentialMagneticFieldBoundaryCondition::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
    properties.save("Marker", marker);
    // The key must stay the same as the one the Properties constructor restores the field from.
    properties.save("CffVector", field);
}

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
