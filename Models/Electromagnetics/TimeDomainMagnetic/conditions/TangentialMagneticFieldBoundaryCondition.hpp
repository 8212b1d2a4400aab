#pragma once
// Prescribes the tangential magnetic field H (a user vector function, possibly of time) on the marked
// boundary faces.
//   A:   natural condition. Integrating ∇ × (ν ∇ × A) against v leaves the boundary term ∫ (n × H)·v,
//        so the load ∫ (n × f)·v with f = −H is added to the model's forms, H evaluated at each assembly.
//   T-Ω: essential condition Ω = −H·x on the marked boundary, the scalar potential of a uniform field
//        (H = −∇Ω); H is meant to be uniform in space there and is evaluated at each gathering.
// A condition restored from a null "CffVector" has no field: validation reports it, and asking it
// for its form or its constraint is refused with the condition's name.
#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TimeDomainMagneticConditionTrait.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

class TangentialMagneticFieldBoundaryCondition : public TimeDomainMagneticConditionTrait,
                                                 public SerializableObject {
public:
    static constexpr std::string_view className = "TangentialMagneticFieldBoundaryCondition";

    /// A null field is refused.
    TangentialMagneticFieldBoundaryCondition(std::string name, Marker const& marker,
                                             std::shared_ptr<CffVectorVariableInputTrait> field);
    /// Reads "Name", "Marker" and "CffVector" (null gives a condition without a field).
    explicit TangentialMagneticFieldBoundaryCondition(Properties const& properties);

    /// A condition whose field is the constant vector (x, y, z).
    static TangentialMagneticFieldBoundaryCondition Constant(std::string name, Marker const& marker, double x,
                                                             double y, double z);

    std::string_view getName() const override { return name.getName(); }
    Marker const& getMarker() const override { return marker; }
    EntityMask supportedEntities() const override { return static_cast<EntityMask>(Where::Boundary); }
    /// The prescribed field; empty only after restoring a null "CffVector".
    std::shared_ptr<CffVectorVariableInputTrait> const& getField() const { return field; }

    /// A: the boundary load of −H, form "TangentialMagneticFieldBoundaryCondition(<name>)".
    void registerWeakForms(WeakFormManager& manager, TimeDomainMagneticModel const& model) const override;
    /// T-Ω: Ω = −H·x written on the marked boundary, whose true dofs are returned; A: nothing.
    std::optional<fem::Array<int>> setConstraint(GfVariable& variable,
                                                 TimeDomainMagneticModel const& model) const override;
    /// The marker checks, and an error when the condition has no field.
    Validation validate(ValidationContext const& context) const override;

    void load(Properties const&) override {}
    /// "ClassName", "Name", "Marker", "CffVector" (null without a field; no "ID").
    void save(Properties& properties) const override;

private:
    /// The field's engine, checked to have three components.
    std::shared_ptr<fem::VectorCoefficient const> fieldEngine() const;

    Name name;
    Marker marker;
    std::shared_ptr<CffVectorVariableInputTrait> field;
};

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
