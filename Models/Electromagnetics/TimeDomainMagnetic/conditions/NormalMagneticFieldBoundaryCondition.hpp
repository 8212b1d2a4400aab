#pragma once
// Makes the magnetic field normal to the marked boundary faces. In the T-Ω formulation H = T − ∇Ω, so a
// normal H is an Ω constant along the boundary, fixed here to Ω = 0 (essential). In the A formulation
// the condition contributes nothing: there a normal H is the natural condition n × H = 0.
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TimeDomainMagneticConditionTrait.hpp"

#include <string>
#include <string_view>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

class NormalMagneticFieldBoundaryCondition : public TimeDomainMagneticConditionTrait,
                                             public SerializableObject {
public:
    static constexpr std::string_view className = "electromagnetics.NormalMagneticFieldBoundaryCondition";

    NormalMagneticFieldBoundaryCondition(std::string name, Marker const& marker);
    /// Reads "Name" and "Marker".
    explicit NormalMagneticFieldBoundaryCondition(Properties const& properties);

    std::string_view getName() const override { return name.getName(); }
    Marker const& getMarker() const override { return marker; }
    EntityMask supportedEntities() const override { return static_cast<EntityMask>(Where::Boundary); }

    void registerWeakForms(WeakFormManager&, TimeDomainMagneticModel const&) const override {}
    /// T-Ω: Ω = 0 written on the marked boundary, whose true dofs are returned; A: nothing.
    std::optional<fem::Array<int>> setConstraint(GfVariable& variable,
                                                 TimeDomainMagneticModel const& model) const override;

    void load(Properties const&) override {}
    /// "ClassName", "Name", "Marker" (no "ID").
    void save(Properties& properties) const override;

private:
    Name name;
    Marker marker;
};

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
