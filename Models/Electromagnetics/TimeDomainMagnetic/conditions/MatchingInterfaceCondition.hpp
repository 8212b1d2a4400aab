#pragma once
// Ties the degrees of freedom of two boundaries that a rigid transform maps onto each other: side 1
// (second marker), moved by T(x) = R·x + t, lies on side 0 (first marker). PERIODIC makes the field
// the same on both sides, ANTI_PERIODIC reverses its sign; for a vector potential "the same" means
// the tangential trace carried over by R (A(x₁)·τ = A(T x₁)·Rτ), which the orientation signs of
// make_dof_pairs express. The model eliminates the slave side of every pair from the system it
// solves (in either formulation); the condition adds no forms.
//
// A dof that the transform maps onto itself (on the axis of a turn, where both sides meet) cannot be
// eliminated in favour of a partner: its tie reads u = c·u. With c = 1 it says nothing; with c = −1
// (anti-periodic, or an edge that the transform reverses) it says u = 0, which the condition imposes
// as an essential value. Interfaces whose sides do not touch fix nothing.
//
// R must be orthogonal (reflections allowed): the constructors refuse any other matrix, and a
// transform or sign factor that is not finite.
#include "Base/Types/RigidTransform.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TimeDomainMagneticConditionTrait.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

enum class InterfaceSymmetry : std::uint8_t {
    PERIODIC = 0,      ///< the field is identical on both sides
    ANTI_PERIODIC = 1, ///< the field reverses its sign across the interface
};

class MatchingInterfaceCondition : public TimeDomainMagneticConditionTrait, public SerializableObject {
public:
    static constexpr std::string_view className =
        "Electromagnetics.TimeDomainMagnetic.MatchingInterfaceCondition";
    /// Largest entry of |RᵀR − I| accepted as orthogonal.
    static constexpr double orthogonalityTolerance = 1e-10;

    MatchingInterfaceCondition(std::string name, Marker const& marker0, Marker const& marker1,
                               InterfaceSymmetry symmetry, Types::RigidTransform const& transform);
    /// Reads "Name", "Marker0", "Marker1", "SignFactor" (its sign: < 0 anti-periodic) and "Transform".
    explicit MatchingInterfaceCondition(Properties const& properties);

    std::string_view getName() const override { return name.getName(); }
    Marker const& getMarker() const override { return marker0; }
    Marker const& getMarker1() const { return marker1; }
    InterfaceSymmetry getSymmetry() const { return symmetry; }
    Types::RigidTransform const& getTransform() const { return transform; }
    EntityMask supportedEntities() const override { return static_cast<EntityMask>(Where::Boundary); }

    void registerWeakForms(WeakFormManager&, TimeDomainMagneticModel const&) const override {}
    /// The self-tied dofs that must vanish (see above), set to 0 in the variable; no value when there
    /// are none.
    std::optional<fem::Array<int>> setConstraint(GfVariable& variable,
                                                 TimeDomainMagneticModel const& model) const override;
    /// The dofs of the space that the transform maps onto themselves with a factor other than 1.
    fem::Array<int> selfTiedDofs(fem::FiniteElementSpace const& space) const;
    /// make_dof_pairs on the two sides under the transform, every coefficient negated when anti-periodic.
    std::vector<DofPair> dofPairs(fem::FiniteElementSpace const& space) const override;
    /// The marker checks on both sides.
    Validation validate(ValidationContext const& context) const override;

    void load(Properties const&) override {}
    /// "ClassName", "Name", "Marker0", "Marker1", "SignFactor" (+1 or −1), "Transform", "ID".
    void save(Properties& properties) const override;

private:
    void check() const;

    Name name;
    Marker marker0;
    Marker marker1;
    InterfaceSymmetry symmetry = InterfaceSymmetry::PERIODIC;
    Types::RigidTransform transform;
};

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
