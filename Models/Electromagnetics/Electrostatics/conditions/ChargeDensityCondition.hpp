#pragma once
// A charge density as a source: ∫ρv over the elements of a volume marker, or over the faces of a
// boundary marker (a surface charge density).
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/ElectrostaticConditionTrait.hpp"

#include <memory>
#include <string>

class CffScalarVariableTrait;

namespace ostrel::Electromagnetics::Electrostatics {

class ChargeDensityCondition : public ElectrostaticConditionTrait,
                               public SerializableObject,
                               public SerializationTrait {
public:
    static constexpr std::string_view className = "Electromagnetics.Electrostatic.ChargeDensityCondition";

    /// A null density is refused.
    ChargeDensityCondition(std::string name, Marker const& marker,
                           std::shared_ptr<CffScalarVariableTrait> density);
    /// Reads "Name", "Marker" and "CffScalar".
    explicit ChargeDensityCondition(Properties const& properties);

    std::string_view getName() const override { return name.getName(); }
    EntityMask supportedEntities() const override { return 3; }
    void registerWeakForms(WeakFormManager& manager, ElectrostaticsModel const& model) const override;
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
    std::shared_ptr<CffScalarVariableTrait> density;
};

} // namespace ostrel::Electromagnetics::Electrostatics
