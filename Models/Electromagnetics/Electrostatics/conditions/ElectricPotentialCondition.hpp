#pragma once
// A prescribed potential on boundary faces or on a volume region. Continuous formulation: essential
// values, written into the potential and fixed during the solve. Discontinuous formulation: the
// boundary-face terms of the symmetric interior-penalty method (κ = 10, σ = −1) with the model's
// element-wise permittivity.
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/ElectrostaticConditionTrait.hpp"

#include <memory>
#include <string>

class CffScalarVariableTrait;

namespace ostrel::Electromagnetics::Electrostatics {

class ElectricPotentialCondition : public ElectrostaticConditionTrait,
                                   public SerializableObject,
                                   public SerializationTrait {
public:
    static constexpr std::string_view className = "Electromagnetics.Electrostatic.ElectricPotentialCondition";

    /// A null potential is refused.
    ElectricPotentialCondition(std::string name, Marker const& marker,
                               std::shared_ptr<CffScalarVariableTrait> potential);
    /// Reads "Name", "Marker" and "CffScalar".
    explicit ElectricPotentialCondition(Properties const& properties);

    std::string_view getName() const override { return name.getName(); }
    EntityMask supportedEntities() const override { return 3; }
    void registerWeakForms(WeakFormManager& manager, ElectrostaticsModel const& model) const override;
    OptionalSinglePointConstraints setConstraint(GfVariable& potential,
                                                 ElectrostaticsModel const& model) const override;
    Marker const& getMarker() const override { return marker; }
    /// True for a potential that is the constant 0 (a ground): it drives nothing by itself.
    bool isGround() const;
    Validation validate(ValidationContext const& context) const override {
        return validateMarker(*this, context);
    }
    void load(Properties const&) override {}
    void save(Properties& properties) const override;

private:
    Name name;
    Marker marker;
    std::shared_ptr<CffScalarVariableTrait> value;
};

} // namespace ostrel::Electromagnetics::Electrostatics
