#pragma once
// A prescribed electric displacement D on boundary faces: only D·n enters, as the natural condition
// ε∇φ·n = −D·n (D = εE = −ε∇φ, n the outward normal), that is −∫(D·n)v on the right-hand side. The
// computed outward flux D·n then equals the prescribed one.
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/ElectrostaticConditionTrait.hpp"

#include <memory>
#include <string>

class CffVectorVariableTrait;

namespace ostrel::Electromagnetics::Electrostatics {

class ElectricDisplacementFieldBoundaryCondition : public ElectrostaticConditionTrait,
                                                   public SerializableObject,
                                                   public SerializationTrait {
public:
    static constexpr std::string_view className =
        "Electromagnetics.Electrostatic.ElectricDisplacementFieldBoundaryCondition";

    /// A null field is refused.
    ElectricDisplacementFieldBoundaryCondition(std::string name, Marker const& marker,
                                               std::shared_ptr<CffVectorVariableTrait> displacement);
    /// Reads "Name", "Marker" and "CffVector".
    explicit ElectricDisplacementFieldBoundaryCondition(Properties const& properties);

    std::string_view getName() const override { return name.getName(); }
    EntityMask supportedEntities() const override { return 2; }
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
    std::shared_ptr<CffVectorVariableTrait> displacement;
};

} // namespace ostrel::Electromagnetics::Electrostatics
