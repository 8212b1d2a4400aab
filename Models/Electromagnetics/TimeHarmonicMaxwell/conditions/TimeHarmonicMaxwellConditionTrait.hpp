#pragma once
// The boundary conditions of the time-harmonic Maxwell model. A condition adds sesquilinear boundary
// forms (and loads) to the model's complex weak-form manager and may name essential degrees of freedom of
// the complex field with their values. The model drives them in a fixed order: validate; initialize of
// every condition, the materials' forms, registerWeakForms of every condition; setConstraint at each
// solve on a zeroed variable.
//
// TimeHarmonicMaxwellBoundaryCondition is what the concrete conditions share: a user name and a boundary
// marker, restored from "Name" and "Marker" and saved with them after "ClassName".
#include "Base/Traits/ConstraintTraits.hpp"
#include "Base/Traits/MaterialTraits.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Core/Serialization/SerializationTrait.hpp"
#include "Core/Weakforms/GfVariable.hpp"

#include <optional>
#include <string>
#include <string_view>

class WeakFormManagerComplex;

namespace ostrel::Electromagnetics::TimeHarmonicMaxwell {

class TimeHarmonicMaxwellModel;

class TimeHarmonicMaxwellConditionTrait
    : public virtual ConditionTrait,
      public virtual SerializationTrait,
      public ostrel::RegisterWeakFormTraitBase<WeakFormManagerComplex, TimeHarmonicMaxwellModel>,
      public ostrel::ConstraintsComplexTrait,
      public ValidationTrait {
public:
    using GfVar = GfVariableComplex;
    ~TimeHarmonicMaxwellConditionTrait() override = default;
    /// Called before the materials register their forms; nothing by default.
    virtual void initialize(TimeHarmonicMaxwellModel const& /*model*/) {}
    /// The marker's kind must be supported and, with a topology, reach a mesh entity.
    Validation validate(ValidationContext const& context) const override;
};

class TimeHarmonicMaxwellBoundaryCondition : public TimeHarmonicMaxwellConditionTrait,
                                             public SerializableObject {
public:
    std::string_view getName() const override { return name.getName(); }
    Marker const& getMarker() const override { return marker; }
    /// Boundary markers only.
    EntityMask supportedEntities() const override { return static_cast<EntityMask>(Where::Boundary); }
    /// No essential degree of freedom.
    std::optional<fem::Array<int>> setConstraint(GfVariableComplex&) const override { return std::nullopt; }
    void load(Properties const&) override {}
    /// "ClassName", "Name", "Marker".
    void save(Properties& properties) const override;

protected:
    TimeHarmonicMaxwellBoundaryCondition(std::string_view className, std::string const& name,
                                         Marker const& marker);
    /// Reads "Name" then "Marker"; both are required.
    TimeHarmonicMaxwellBoundaryCondition(std::string_view className, Properties const& properties);

    Marker marker;
    Name name;
};

} // namespace ostrel::Electromagnetics::TimeHarmonicMaxwell
