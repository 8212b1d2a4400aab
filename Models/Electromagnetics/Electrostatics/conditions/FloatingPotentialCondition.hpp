#pragma once
// A floating conductor: every dof of the volume region takes one common, unknown potential. The rows
// u(s) − u(m) = 0 tie each dof s of the region to its largest dof m; the solver eliminates the s.
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/ElectrostaticConditionTrait.hpp"

#include <string>

namespace ostrel::Electromagnetics::Electrostatics {

class FloatingPotentialCondition : public ElectrostaticConditionTrait,
                                   public SerializableObject,
                                   public SerializationTrait {
public:
    static constexpr std::string_view className = "Electromagnetics.Electrostatic.FloatingPotentialCondition";

    FloatingPotentialCondition(std::string name, Marker const& marker);
    /// Reads "Name" and "Marker".
    explicit FloatingPotentialCondition(Properties const& properties);

    std::string_view getName() const override { return name.getName(); }
    EntityMask supportedEntities() const override { return 1; }
    std::optional<MultiPointConstraints> setMultiValueConstraints(GfVariable& potential) const override;
    void registerWeakForms(WeakFormManager&, ElectrostaticsModel const&) const override {}
    OptionalSinglePointConstraints setConstraint(GfVariable&, ElectrostaticsModel const&) const override {
        return std::nullopt;
    }
    Marker const& getMarker() const override { return marker; }
    Validation validate(ValidationContext const& context) const override {
        return validateMarker(*this, context);
    }
    void load(Properties const&) override {}
    void save(Properties& properties) const override;

private:
    Name name;
    Marker marker;
};

} // namespace ostrel::Electromagnetics::Electrostatics
