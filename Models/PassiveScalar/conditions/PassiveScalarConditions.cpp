/*
 * Turns the advection, source and value conditions of a passive scalar into weak-form terms, and
 * writes them to and reads them from properties. Construction, from arguments or from saved
 * properties, stores a name, a marker and one coefficient, and refuses a non-finite constant at
 * once. The other checks wait until registerWeakForms, which calls checkUsable before it adds a
 * form to the manager, so a condition with a null coefficient or an unsuitable marker can exist
 * but contributes no form. The shared base does the storing, checking and saving, while the
 * derived classes supply the key and the forms.
 */
#include "Models/PassiveScalar/conditions/PassiveScalarConditions.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Fem/fem/bilininteg_dg.hpp"
#include "Fem/fem/lininteg_dg.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Models/PassiveScalar/PassiveScalarForms.hpp"
#include "Models/PassiveScalar/PassiveScalarModel.hpp"
#include "Models/PassiveScalar/materials/PassiveScalarMaterial.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace ostrel::Models::PassiveScalar {

namespace {
// Initialising this constant runs the registrations at program start-up. The && chain stops at the
// first false result, so the classes after it would stay unregistered.
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<PassiveScalarAdvectionCondition>(
        PassiveScalarAdvectionCondition::className) &&
    Serialization::registerClass<PassiveScalarSourceCondition>(PassiveScalarSourceCondition::className) &&
    Serialization::registerClass<PassiveScalarValueCondition>(PassiveScalarValueCondition::className);

using namespace ostrel::Core::WeakForms;
using Advection = GeneralBilinearForm<fem::ConservativeConvectionIntegrator, 1, false>;
using Source = GeneralLinearForm<fem::DomainLFIntegrator, 0, false>;
using DirichletForm = GeneralBilinearForm<fem::DGDiffusionIntegrator, 0, true>;
using DirichletLoad = GeneralLinearForm<fem::DGDirichletLFIntegrator, 0, true>;

int spaceDimension(PassiveScalarModel const& model) {
    return model.getMesh().SpaceDimension();
}

/// A constant that is not a number (or infinite) would reach every assembled entry: refused where the
/// condition is made, naming it. Functions are checked where they are evaluated.
void requireFiniteConstant(std::string_view conditionClass, std::string_view name,
                           std::shared_ptr<CffVectorVariableTrait> const& velocity) {
    // The cast gives null both for a non-constant function and for a null pointer, so a missing
    // coefficient passes here and is reported later by checkUsable.
    auto const* constant = dynamic_cast<CffConstantVector const*>(velocity.get());
    if (!constant) return;
    // All three components are tested whatever the mesh dimension: (1, 0, NaN) is refused on a
    // plane mesh too.
    FixedVector const& q = constant->getValue();
    if (!std::isfinite(q(0)) || !std::isfinite(q(1)) || !std::isfinite(q(2)))
        throw std::invalid_argument(fmt::format("{}the advection velocity must be finite, got ({}, {}, {}).",
                                                messagePrefix(conditionClass, name), q(0), q(1), q(2)));
}

// Scalar counterpart for sources and boundary values; the text in what names the quantity in the
// message. Null passes here as well.
void requireFiniteConstant(std::string_view conditionClass, std::string_view name,
                           std::shared_ptr<CffScalarVariableTrait> const& value, char const* what) {
    auto const* constant = dynamic_cast<CffConstantScalar const*>(value.get());
    if (constant && !std::isfinite(constant->getValue()))
        throw std::invalid_argument(fmt::format("{}the {} must be finite, got {}.",
                                                messagePrefix(conditionClass, name), what,
                                                constant->getValue()));
}
} // namespace

template <class Coefficient>
PassiveScalarConditionBase<Coefficient>::PassiveScalarConditionBase(std::string_view className,
                                                                    Properties const& properties,
                                                                    char const* key)
    : SerializableObject(className), key(key) {
    // The finite check cannot run in this constructor, because conditionClass() does not yet
    // resolve to the derived class here. Each derived constructor therefore makes it in its own
    // body.
    properties.load(name, "Name");
    properties.load(marker, "Marker");
    Serialization::restore(properties, coefficient, key);
}

template <class Coefficient>
void PassiveScalarConditionBase<Coefficient>::checkUsable() const {
    // The coefficient is tested before the marker, so a condition with both faults reports the
    // null coefficient.
    std::string const prefix = messagePrefix(conditionClass(), getName());
    if (!coefficient)
        throw std::invalid_argument(
            fmt::format("{}no coefficient function was given (\"{}\" is null).", prefix, key));
    // The marker's kind is used as a bit mask: one bit shared with supportedEntities() is enough
    // to pass.
    auto const where = static_cast<EntityMask>(marker.getWhere());
    if ((where & supportedEntities()) == 0)
        throw std::invalid_argument(fmt::format(
            "{}a {} marker is not supported; the condition acts on {} markers.", prefix,
            to_string(marker.getWhere()),
            supportedEntities() == static_cast<EntityMask>(Where::Volume) ? "volume" : "boundary"));
}

template <class Coefficient>
void PassiveScalarConditionBase<Coefficient>::save(Properties& properties) const {
    // A null coefficient also fails this cast, which is why the message has a "null" branch.
    // Throwing before the first write leaves the caller's properties untouched.
    auto const* persistent = dynamic_cast<SerializationTrait const*>(coefficient.get());
    if (!persistent)
        throw std::runtime_error(fmt::format("{}its coefficient function \"{}\" cannot be saved; expected a "
                                             "user-given function (constant, expression, ...).",
                                             messagePrefix(conditionClass(), getName()),
                                             coefficient ? coefficient->getName() : "null"));
    // The coefficient writes into its own Properties, which is then nested under key, so its
    // entries cannot collide with the condition's "Name" or "ClassName". The loading constructor
    // restores it from the same key.
    Properties saved;
    persistent->save(saved);
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
    properties.save("Marker", marker);
    properties.save(key, saved.getJson());
}

// The template's members are defined in this source file, so each coefficient type in use has to
// be instantiated here. A condition built on a third type needs its own line or it will not link.
template class PassiveScalarConditionBase<CffVectorVariableTrait>;
template class PassiveScalarConditionBase<CffScalarVariableTrait>;

// ---- advection ------------------------------------------------------------------------------------------

PassiveScalarAdvectionCondition::PassiveScalarAdvectionCondition(
    std::string name, Marker const& marker, std::shared_ptr<CffVectorVariableTrait> advection_vector)
    : PassiveScalarConditionBase(className, std::move(name), marker, std::move(advection_vector),
                                 "CffVector") {
    // Reads the member because the parameter has already been moved from.
    requireFiniteConstant(conditionClass(), getName(), coefficient);
}

PassiveScalarAdvectionCondition::PassiveScalarAdvectionCondition(Properties const& properties)
    : PassiveScalarConditionBase(className, properties, "CffVector") {
    requireFiniteConstant(conditionClass(), getName(), coefficient);
}

PassiveScalarAdvectionCondition PassiveScalarAdvectionCondition::Constant(std::string name,
                                                                          Marker const& marker, double x,
                                                                          double y, double z) {
    // Going through the public constructor applies the finite check, so an infinite component
    // throws here.
    return PassiveScalarAdvectionCondition(std::move(name), marker,
                                           std::make_shared<CffConstantVector>(x, y, z));
}

void PassiveScalarAdvectionCondition::registerWeakForms(WeakFormManager& manager,
                                                        PassiveScalarModel const& model) const {
    checkUsable();
    // The integrator carries a minus sign of its own, so the factor -1.0 makes the volume term
    // positive.
    manager.addForm<Advection>("PassiveScalarAdvectionCondition::Advection", marker,
                               fitVelocity(coefficient->getEngine(), spaceDimension(model)), -1.0);
}

// ---- source ---------------------------------------------------------------------------------------------

PassiveScalarSourceCondition::PassiveScalarSourceCondition(
    std::string name, Marker const& marker, std::shared_ptr<CffScalarVariableTrait> source_value)
    : PassiveScalarConditionBase(className, std::move(name), marker, std::move(source_value), "CffSource") {
    requireFiniteConstant(conditionClass(), getName(), coefficient, "source");
}

PassiveScalarSourceCondition::PassiveScalarSourceCondition(Properties const& properties)
    : PassiveScalarConditionBase(className, properties, "CffSource") {
    requireFiniteConstant(conditionClass(), getName(), coefficient, "source");
}

PassiveScalarSourceCondition PassiveScalarSourceCondition::Constant(std::string name, Marker const& marker,
                                                                    double source_value) {
    return PassiveScalarSourceCondition(std::move(name), marker,
                                        std::make_shared<CffConstantScalar>(source_value));
}

// supportedEntities() names only volumes, so the base check would refuse a boundary marker; this
// override lets it through first. With a null coefficient the shortcut is not taken, and the base
// reports the missing function, not the marker.
void PassiveScalarSourceCondition::checkUsable() const {
    if (marker.getWhere() == Where::Boundary && coefficient) return; // a surface source
    PassiveScalarConditionBase::checkUsable();
}

void PassiveScalarSourceCondition::registerWeakForms(WeakFormManager& manager,
                                                     PassiveScalarModel const&) const {
    checkUsable();
    std::string const formName = "PassiveScalarSourceCondition::Source";
    // Both branches use the same form name; the marker alone decides between face and element
    // integration.
    if (marker.getWhere() == Where::Boundary) {
        addSurfaceSource(manager, formName, marker, coefficient->getEngine());
        return;
    }
    manager.addForm<Source>(formName, marker, coefficient->getEngine());
}

// ---- value ----------------------------------------------------------------------------------------------

PassiveScalarValueCondition::PassiveScalarValueCondition(
    std::string name, Marker const& marker, std::shared_ptr<CffScalarVariableTrait> boundary_value)
    : PassiveScalarConditionBase(className, std::move(name), marker, std::move(boundary_value), "CffScalar") {
    requireFiniteConstant(conditionClass(), getName(), coefficient, "boundary value");
}

PassiveScalarValueCondition::PassiveScalarValueCondition(Properties const& properties)
    : PassiveScalarConditionBase(className, properties, "CffScalar") {
    requireFiniteConstant(conditionClass(), getName(), coefficient, "boundary value");
}

PassiveScalarValueCondition PassiveScalarValueCondition::Constant(std::string name, Marker const& marker,
                                                                  double boundary_value) {
    return PassiveScalarValueCondition(std::move(name), marker,
                                       std::make_shared<CffConstantScalar>(boundary_value));
}

void PassiveScalarValueCondition::registerWeakForms(WeakFormManager& manager,
                                                    PassiveScalarModel const& model) const {
    checkUsable();
    // The diffusivity scales both the matrix and the load below, so an empty material list is
    // refused before either form is added.
    if (model.getMaterials().empty())
        throw std::invalid_argument(
            fmt::format("{}a value condition needs a material (a diffusivity) in its model.",
                        messagePrefix(conditionClass(), getName())));
    std::string const formName = "PassiveScalarValueCondition::DGDirichlet";
    std::shared_ptr<fem::Coefficient const> const D =
        std::make_shared<CffDiffusivity::CffEngine const>(model);
    // The two forms must share D, sigma and kappa, with opposite signs, for the condition to
    // balance at the prescribed value. Take kappa = 4, D = 0.5 and a face length scale of 0.1: the
    // penalty factor is 4 * 0.5 / 0.1 = 20, the matrix gives -20 c and the load +20 u_D. Their sum
    // 20 (u_D - c) vanishes when c equals u_D.
    manager.addForm<DirichletForm>(formName, marker, scaled(D, -1.0), model.sigma, model.kappa);
    std::shared_ptr<fem::Coefficient const> const value = coefficient->getEngine();
    manager.addForm<DirichletLoad>(formName, marker, value, D, model.sigma, model.kappa);
    // A null velocity means there is no advection, and the inflow load is skipped. Otherwise the
    // same value function feeds it, this time without the diffusivity.
    if (auto velocity = model.makeVelocity())
        addInflowLoad(manager, "PassiveScalarValueCondition::Inflow", marker, value, std::move(velocity));
}

} // namespace ostrel::Models::PassiveScalar
