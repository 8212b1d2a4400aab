#pragma once
// A thin air gap of length g (a scalar coefficient function, in metres) along the marked boundary faces
// of the transient magnetic model, added as a face term instead of meshed cells (VirtualAirGapForms): it
// fixes no dofs, ties none and adds no source. The gap exists in the A formulation only; in T-Ω the
// condition is reported as not applicable (validation error) rather than silently dropped.
//
// Validation: the marker must be a boundary marker present in the mesh, and a constant gap must not be
// negative; a gap that varies is checked where it is evaluated. Saved as "ClassName", "Name", "Marker"
// and "GapLength" (the coefficient function nested); a document without a gap length is refused.
#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TimeDomainMagneticConditionTrait.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

class VirtualAirGapCondition : public TimeDomainMagneticConditionTrait, public SerializableObject {
public:
    static constexpr std::string_view className = "electromagnetics.VirtualAirGapCondition";

    /// A null gap length is refused (std::invalid_argument naming the condition).
    VirtualAirGapCondition(std::string name, Marker const& marker,
                           std::shared_ptr<CffScalarVariableInputTrait> gapLength);
    /// Reads "Name", "Marker" and "GapLength"; null or anything but a scalar coefficient is refused.
    explicit VirtualAirGapCondition(Properties const& properties);

    /// A condition whose gap is the constant g.
    static VirtualAirGapCondition Constant(std::string name, Marker const& marker, double g);

    std::string_view getName() const override { return name.getName(); }
    Marker const& getMarker() const override { return marker; }
    EntityMask supportedEntities() const override { return static_cast<EntityMask>(Where::Boundary); }
    std::shared_ptr<CffScalarVariableInputTrait> const& getGapLength() const { return gapLength; }

    /// The A formulation only.
    bool appliesToFormulation(Common::Formulation formulation) const override;
    /// The gap's face term on field 0 and its part of the Newton residual at the model's A.
    void registerWeakForms(WeakFormManager& manager, TimeDomainMagneticModel const& model) const override;
    /// Nothing to fix.
    std::optional<fem::Array<int>> setConstraint(GfVariable&, TimeDomainMagneticModel const&) const override {
        return std::nullopt;
    }
    /// The marker checks, then a negative constant gap.
    Validation validate(ValidationContext const& context) const override;

    void load(Properties const&) override {}
    void save(Properties& properties) const override;

private:
    Name name;
    Marker marker;
    std::shared_ptr<CffScalarVariableInputTrait> gapLength;
};

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
