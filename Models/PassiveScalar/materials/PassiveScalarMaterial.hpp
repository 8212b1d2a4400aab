#pragma once
// A region of the passive-scalar model with its diffusivity D, given by a property method. Its form
// over its marker is the volume diffusion −∫ D ∇c·∇v; the model adds the interior-penalty face terms
// of all its materials at once, with the element-wise diffusivity CffDiffusivity.
#include "Base/Methods/MethodScalarLaws.hpp"
#include "Core/Coefficients/CffMaterialEngine.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/PassiveScalar/PassiveScalarTraits.hpp"

#include <memory>
#include <string>

namespace ostrel::Models::PassiveScalar {

class DiffusivityPropertyMethodTrait : public virtual SerializationTrait,
                                       public virtual ostrel::Common::MethodScalarTrait {
public:
    ~DiffusivityPropertyMethodTrait() override = default;
};

/// A constant diffusivity; any finite value is accepted here (the model refuses negative ones).
class DiffusivityPropertyMethodConstant
    : public DiffusivityPropertyMethodTrait,
      public ostrel::Common::MethodScalarConstant<DiffusivityPropertyMethodConstant,
                                                  ostrel::Common::EngineType::Scalar> {
public:
    static constexpr std::string_view factoryKey = "PassiveScalar.DiffusivityPropertyMethodConstant";
    using MethodScalarConstant::MethodScalarConstant;
    /// Refuses a value that is not a finite number, naming the property.
    static void validateSample(std::string_view what, double value);
};

/// The diffusivity of the material owning each element (the first material's for elements none owns).
class CffDiffusivity {
public:
    class CffEngine : public CffMaterialEngine<CffEngineValueType::Scalar> {
    public:
        /// Refuses a model without material.
        explicit CffEngine(PassiveScalarModel const& model);
    };
};

class PassiveScalarMaterial : public PassiveScalarMaterialTrait,
                              public SerializableObject,
                              public SerializationTrait {
public:
    static constexpr std::string_view className = "model.passive_scalar.PassiveScalarMaterial";

    PassiveScalarMaterial(std::string const& name, Marker const& marker,
                          std::shared_ptr<DiffusivityPropertyMethodTrait> diffusivity);
    /// Reads "Name", "Marker" and "DiffusivityPropertyMethod" (all required; a null method is refused).
    explicit PassiveScalarMaterial(Properties const& properties);
    static PassiveScalarMaterial Constant(std::string const& name, Marker const& marker, double diffusivity);

    std::string_view getName() const override { return name.getName(); }
    Marker const& getMarker() const override { return marker; }
    fem::Array<int> const& getAttributes() const override { return marker.getAssociatedAttributes(); }
    std::shared_ptr<fem::Coefficient const> getDiffusivity() const override;
    Validation validateDiffusivity() const override;
    void registerWeakForms(WeakFormManager& manager, PassiveScalarModel const& model) const override;

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    std::shared_ptr<DiffusivityPropertyMethodTrait> const& getDiffusivityMethod() const {
        return diffusivity;
    }

private:
    Name name;
    Marker marker;
    std::shared_ptr<DiffusivityPropertyMethodTrait> diffusivity;
};

} // namespace ostrel::Models::PassiveScalar
