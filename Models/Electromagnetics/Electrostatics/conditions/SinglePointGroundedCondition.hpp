#pragma once
// Grounding: the potential is 0 at the mesh vertex at the origin (each coordinate within 1e-10). A mesh
// without such a vertex is refused, naming the condition, rather than left ungrounded. The condition
// has no marker.
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/ElectrostaticConditionTrait.hpp"

#include <string>

namespace ostrel::Electromagnetics::Electrostatics {

class SinglePointGroundedCondition : public ElectrostaticConditionTrait,
                                     public SerializableObject,
                                     public SerializationTrait {
public:
    static constexpr std::string_view className =
        "Electromagnetics.Electrostatic.SinglePointGroundedCondition";

    explicit SinglePointGroundedCondition(std::string name);
    /// Reads "Name".
    explicit SinglePointGroundedCondition(Properties const& properties);

    std::string_view getName() const override { return name.getName(); }
    EntityMask supportedEntities() const override { return 0; }
    void registerWeakForms(WeakFormManager&, ElectrostaticsModel const&) const override {}
    /// The dof of the vertex at the origin, set to 0 in the potential.
    OptionalSinglePointConstraints setConstraint(GfVariable& potential,
                                                 ElectrostaticsModel const&) const override;
    /// Always throws: the condition has no marker.
    Marker const& getMarker() const override;
    Validation validate(ValidationContext const&) const override { return {}; }
    void load(Properties const&) override {}
    void save(Properties& properties) const override;

private:
    Name name;
};

} // namespace ostrel::Electromagnetics::Electrostatics
