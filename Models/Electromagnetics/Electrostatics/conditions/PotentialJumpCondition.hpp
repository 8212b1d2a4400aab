#pragma once
// A jump of the potential across an interface that the mesh carries as two coincident boundaries:
// u(Marker1 side) − u(Marker0 side) = jump at every pair of coincident dofs. The rows act on the
// solver's correction δ and carry the part of the jump the current potential lacks,
//   δ(E) − δ(F) = (φ(F) − φ(E)) − jump     (E on Marker0, F on Marker1, F eliminated),
// so the jump is exact after one solve and stays so after more.
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/ElectrostaticConditionTrait.hpp"

#include <string>

namespace ostrel::Electromagnetics::Electrostatics {

class PotentialJumpCondition : public ElectrostaticConditionTrait,
                               public SerializableObject,
                               public SerializationTrait {
public:
    static constexpr std::string_view className = "Electromagnetics.Electrostatic.PotentialJumpCondition";

    /// A jump that is not finite is refused.
    PotentialJumpCondition(std::string name, Marker const& marker0, Marker const& marker1, double jump);
    /// Reads "Name", "Marker0", "Marker1" and "JumpValue".
    explicit PotentialJumpCondition(Properties const& properties);

    std::string_view getName() const override { return name.getName(); }
    EntityMask supportedEntities() const override { return 2; }
    std::optional<MultiPointConstraints> setMultiValueConstraints(GfVariable& potential) const override;
    void registerWeakForms(WeakFormManager&, ElectrostaticsModel const&) const override {}
    OptionalSinglePointConstraints setConstraint(GfVariable&, ElectrostaticsModel const&) const override {
        return std::nullopt;
    }
    /// Marker0.
    Marker const& getMarker() const override { return marker0; }
    Marker const& getMarker1() const { return marker1; }
    double getJump() const { return jump; }
    Validation validate(ValidationContext const& context) const override {
        return validateMarker(*this, context);
    }
    void load(Properties const&) override {}
    void save(Properties& properties) const override;

private:
    Name name;
    Marker marker0;
    Marker marker1;
    double jump = 0.0;
};

} // namespace ostrel::Electromagnetics::Electrostatics
