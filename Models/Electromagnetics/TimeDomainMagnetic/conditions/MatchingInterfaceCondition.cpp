/*
 * Ties the dofs of two boundaries related by a rigid transform, in two complementary ways.
 * dofPairs hands out the matched pairs with their coefficients, while setConstraint takes the dofs
 * that selfTiedDofs finds tied to themselves with a factor other than 1 and sets them to zero.
 * Both work from the same markers, transform and symmetry, which are set at construction. Each
 * constructor ends in check(), so the matching starts from a finite, orthogonal rotation.
 */
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MatchingInterfaceCondition.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Mesh/MatchDofsHelper.hpp"
#include "Core/Mesh/MeshIteratorMatchingInterface.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/GfVariable.hpp"

#include <fmt/format.h>

#include <cmath>
#include <set>
#include <stdexcept>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

namespace {
// The bool exists so that registerClass runs during static initialisation; nothing in this file
// reads its value.
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<MatchingInterfaceCondition>(MatchingInterfaceCondition::className);

/// The condition seen through its second marker, for the marker checks.
class SecondSide : public ConditionTrait {
public:
    // Keeps a reference, so the object must not outlive the condition; validate() uses it as a
    // temporary within one call.
    explicit SecondSide(MatchingInterfaceCondition const& condition) : condition(condition) {}
    std::string_view getName() const override { return condition.getName(); }
    Marker const& getMarker() const override { return condition.getMarker1(); }
    EntityMask supportedEntities() const override { return condition.supportedEntities(); }

private:
    MatchingInterfaceCondition const& condition;
};

std::string rotationText(Types::RigidTransform const& transform) {
    auto const& R = transform.rotation;
    return fmt::format("[[{}, {}, {}], [{}, {}, {}], [{}, {}, {}]]", R(0, 0), R(0, 1), R(0, 2), R(1, 0),
                       R(1, 1), R(1, 2), R(2, 0), R(2, 1), R(2, 2));
}
} // namespace

MatchingInterfaceCondition::MatchingInterfaceCondition(std::string name, Marker const& marker0,
                                                       Marker const& marker1, InterfaceSymmetry symmetry,
                                                       Types::RigidTransform const& transform)
    : SerializableObject(className), name(std::move(name)), marker0(marker0), marker1(marker1),
      symmetry(symmetry), transform(transform) {
    // A value cast from an integer can lie outside the enum: 2 is refused here instead of passing
    // as periodic in the later comparisons with ANTI_PERIODIC. The message calls getName() because
    // the parameter `name` has already been moved from.
    if (symmetry != InterfaceSymmetry::PERIODIC && symmetry != InterfaceSymmetry::ANTI_PERIODIC)
        throw std::invalid_argument(fmt::format("MatchingInterfaceCondition '{}': unknown symmetry {}; "
                                                "expected PERIODIC (0) or ANTI_PERIODIC (1).",
                                                getName(), static_cast<int>(symmetry)));
    check();
}

MatchingInterfaceCondition::MatchingInterfaceCondition(Properties const& properties)
    : SerializableObject(className) {
    properties.load(name, "Name");
    properties.load(marker0, "Marker0");
    properties.load(marker1, "Marker1");
    double sign = 1.0;
    properties.load(sign, "SignFactor"); // a number that is not finite is refused here, naming the key
    // Only the sign is kept: −3 gives ANTI_PERIODIC and 0 gives PERIODIC, so save() writes back −1
    // or +1 and not the number that was read.
    symmetry = sign < 0.0 ? InterfaceSymmetry::ANTI_PERIODIC : InterfaceSymmetry::PERIODIC;
    properties.load(transform, "Transform");
    check();
}

void MatchingInterfaceCondition::check() const {
    auto const& R = transform.rotation;
    auto const& t = transform.translation;
    // Finiteness is tested first, so that a bad entry is reported as such and not as a lack of
    // orthogonality. Row i of the rotation is tested before t(i), so with both t(0) and R(2, 2)
    // infinite the message names the translation.
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j)
            if (!std::isfinite(R(i, j)))
                throw std::invalid_argument(
                    fmt::format("MatchingInterfaceCondition '{}': the rotation {} has an entry that is not a "
                                "finite number; expected an orthogonal matrix.",
                                getName(), rotationText(transform)));
        if (!std::isfinite(t(i)))
            throw std::invalid_argument(fmt::format(
                "MatchingInterfaceCondition '{}': the translation ({}, {}, {}) is not finite; expected "
                "finite numbers.",
                getName(), t(0), t(1), t(2)));
    }
    // RᵀR = I: the transform must carry lengths and angles over unchanged, or the faces of the two
    // sides could not match point by point.
    double deviation = 0.0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double entry = i == j ? -1.0 : 0.0;
            for (int k = 0; k < 3; ++k)
                entry += R(k, i) * R(k, j);
            deviation = std::max(deviation, std::abs(entry));
        }
    if (!(deviation <= orthogonalityTolerance))
        throw std::invalid_argument(
            fmt::format("MatchingInterfaceCondition '{}': the rotation {} is not orthogonal (largest entry "
                        "of |R^T R - I| "
                        "is {:.3g}, accepted up to {:.0e}); expected a rotation or a reflection.",
                        getName(), rotationText(transform), deviation, orthogonalityTolerance));
}

std::vector<DofPair> MatchingInterfaceCondition::dofPairs(fem::FiniteElementSpace const& space) const {
    std::vector<DofPair> pairs = make_dof_pairs(space, marker0, marker1, transform);
    // The negation multiplies the orientation sign already in the coefficient: a pair with −1
    // becomes +1 when anti-periodic.
    if (symmetry == InterfaceSymmetry::ANTI_PERIODIC)
        for (DofPair& pair : pairs)
            pair.coefficient = -pair.coefficient;
    return pairs;
}

// Walks the matched boundary elements b0 and b1, and compares their dofs position by position once
// matchDofs has run on both lists.
fem::Array<int> MatchingInterfaceCondition::selfTiedDofs(fem::FiniteElementSpace const& space) const {
    double const sign = symmetry == InterfaceSymmetry::ANTI_PERIODIC ? -1.0 : 1.0;
    std::set<int> fixed;
    fem::Array<int> dofs0;
    fem::Array<int> dofs1;
    // The set is needed because neighbouring elements share dofs: one on a common edge is met
    // several times but must be listed once.
    for (auto const& [b0, b1] :
         MeshIteratorMatchingInterface(*space.GetMesh(), marker0, marker1, transform)) {
        space.GetBdrElementVDofs(b0, dofs0);
        space.GetBdrElementVDofs(b1, dofs1);
        MatchDofsHelper::matchDofs(dofs0, dofs1, space, b0, b1, transform, 1e-12);
        int const n = std::min(dofs0.Size(), dofs1.Size());
        for (int i = 0; i < n; ++i) {
            auto const [i0, s0] = MatchDofsHelper::get_local_dof(space, dofs0[i]);
            auto const [i1, s1] = MatchDofsHelper::get_local_dof(space, dofs1[i]);
            // Equal indices mean that the dof is its own partner, with the factor sign·s0·s1.
            // Anti-periodic with equal orientations gives −1·1·1 = −1, so the dof must vanish; so
            // does periodic with a reversed edge, 1·1·(−1) = −1. Anti-periodic with a reversed
            // edge gives −1·1·(−1) = 1, which leaves the dof free.
            if (i0 == i1 && sign * s0 * s1 != 1.0) fixed.insert(i0);
        }
    }
    // The dofs found are the space's own dofs; they are its true dofs only on a conforming mesh.
    if (!fixed.empty() && space.Nonconforming())
        throw std::runtime_error(fmt::format(
            "MatchingInterfaceCondition '{}': {} dofs of the interface are tied to themselves on a mesh with "
            "hanging nodes; such dofs are supported on conforming meshes only.",
            getName(), fixed.size()));
    // Iterating the set gives the dofs in ascending order, without duplicates.
    fem::Array<int> result(static_cast<int>(fixed.size()));
    int k = 0;
    for (int dof : fixed)
        result[k++] = dof;
    return result;
}

std::optional<fem::Array<int>>
MatchingInterfaceCondition::setConstraint(GfVariable& variable, TimeDomainMagneticModel const&) const {
    fem::Array<int> fixed = selfTiedDofs(variable.getSpace());
    // An interface without such dofs leaves the variable untouched and returns no value, not an
    // empty list.
    if (fixed.Size() == 0) return std::nullopt;
    fem::GridFunction& values = variable.getGridFunction();
    for (int k = 0; k < fixed.Size(); ++k)
        values(fixed[k]) = 0.0;
    return fixed;
}

Validation MatchingInterfaceCondition::validate(ValidationContext const& context) const {
    Validation result = Validators::validateMarker(*this, context);
    // The first call sees marker0 through getMarker(); the wrapper presents marker1 under the same
    // name, and both results are merged.
    result.append(Validators::validateMarker(SecondSide(*this), context));
    return result;
}

void MatchingInterfaceCondition::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
    properties.save("Marker0", marker0);
    properties.save("Marker1", marker1);
    properties.save("SignFactor", symmetry == InterfaceSymmetry::ANTI_PERIODIC ? -1.0 : 1.0);
    properties.save("Transform", transform);
    ClientServerObject::save(properties);
}

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
