#pragma once
// The conditions of the passive-scalar model:
//   advection  the velocity q on a volume marker: +∫ c q·∇v over its elements (the model adds the
//              upwind trace and the outflow of all advection conditions at once),
//   source     a source density s: +∫ s v over the elements of a volume marker, or over the faces of
//              a boundary marker (a surface source),
//   value      a prescribed value u_D on a boundary marker, imposed weakly by the interior-penalty
//              boundary terms (−D in K, +D in the load) and, when the model advects, the inflow load.
// Each saves "ClassName", "Name", "Marker" and its coefficient under its key, and reads them back.
#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/PassiveScalar/PassiveScalarTraits.hpp"

#include <memory>
#include <string>

namespace ostrel::Models::PassiveScalar {

/// What the three conditions share: a name, a marker and one coefficient function.
template <class Coefficient>
class PassiveScalarConditionBase : public PassiveScalarConditionTrait,
                                   public SerializableObject,
                                   public SerializationTrait {
public:
    std::string_view getName() const override { return name.getName(); }
    Marker const& getMarker() const override { return marker; }
    std::optional<fem::Array<int>> setConstraint(GfVariable&) const override { return std::nullopt; }
    void checkUsable() const override;
    void load(Properties const&) override {}
    void save(Properties& properties) const override;
    std::shared_ptr<Coefficient> const& getCoefficient() const { return coefficient; }

protected:
    PassiveScalarConditionBase(std::string_view className, std::string name, Marker const& marker,
                               std::shared_ptr<Coefficient> coefficient, char const* key)
        : SerializableObject(className), name(std::move(name)), marker(marker),
          coefficient(std::move(coefficient)), key(key) {}
    PassiveScalarConditionBase(std::string_view className, Properties const& properties, char const* key);

    Name name;
    Marker marker;
    std::shared_ptr<Coefficient> coefficient;
    char const* key;
};

class PassiveScalarAdvectionCondition : public PassiveScalarConditionBase<CffVectorVariableTrait> {
public:
    static constexpr std::string_view className = "Models.PassiveScalar.PassiveScalarAdvectionCondition";
    PassiveScalarAdvectionCondition(std::string name, Marker const& marker,
                                    std::shared_ptr<CffVectorVariableTrait> advection_vector);
    explicit PassiveScalarAdvectionCondition(Properties const& properties);
    static PassiveScalarAdvectionCondition Constant(std::string name, Marker const& marker, double x,
                                                    double y, double z);
    EntityMask supportedEntities() const override { return static_cast<EntityMask>(Where::Volume); }
    std::string_view conditionClass() const override { return "PassiveScalarAdvectionCondition"; }
    std::shared_ptr<CffVectorVariableTrait> getAdvectionVelocity() const override { return coefficient; }
    void registerWeakForms(WeakFormManager& manager, PassiveScalarModel const& model) const override;
};

class PassiveScalarSourceCondition : public PassiveScalarConditionBase<CffScalarVariableTrait> {
public:
    static constexpr std::string_view className = "Models.PassiveScalar.PassiveScalarSourceCondition";
    PassiveScalarSourceCondition(std::string name, Marker const& marker,
                                 std::shared_ptr<CffScalarVariableTrait> source_value);
    explicit PassiveScalarSourceCondition(Properties const& properties);
    static PassiveScalarSourceCondition Constant(std::string name, Marker const& marker, double source_value);
    /// Volume; a boundary marker is accepted as a surface source.
    EntityMask supportedEntities() const override { return static_cast<EntityMask>(Where::Volume); }
    std::string_view conditionClass() const override { return "PassiveScalarSourceCondition"; }
    void checkUsable() const override;
    void registerWeakForms(WeakFormManager& manager, PassiveScalarModel const& model) const override;
};

class PassiveScalarValueCondition : public PassiveScalarConditionBase<CffScalarVariableTrait> {
public:
    static constexpr std::string_view className = "Models.PassiveScalar.PassiveScalarValueCondition";
    PassiveScalarValueCondition(std::string name, Marker const& marker,
                                std::shared_ptr<CffScalarVariableTrait> boundary_value);
    explicit PassiveScalarValueCondition(Properties const& properties);
    static PassiveScalarValueCondition Constant(std::string name, Marker const& marker,
                                                double boundary_value);
    EntityMask supportedEntities() const override { return static_cast<EntityMask>(Where::Boundary); }
    std::string_view conditionClass() const override { return "PassiveScalarValueCondition"; }
    void registerWeakForms(WeakFormManager& manager, PassiveScalarModel const& model) const override;
};

} // namespace ostrel::Models::PassiveScalar
