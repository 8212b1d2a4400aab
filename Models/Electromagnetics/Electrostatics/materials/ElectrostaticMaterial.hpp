#pragma once
// The electrostatic material: the permittivity ε of the volume regions of its marker, from a
// permittivity method, and the diffusion term ∫ ε ∇φ·∇v over those regions. The permittivity methods
// give the ABSOLUTE permittivity in F/m: a relative constant εr gives εr·ε0, a coefficient function is
// taken as it is.
//
// In the discontinuous formulation the interior-penalty face terms are the model's, not a material's:
// the model adds them once, with the element-wise permittivity of all its materials (see
// ElectrostaticsModel::registerForms).
#include "Base/Methods/MethodScalarFunction.hpp"
#include "Base/Traits/MaterialTraits.hpp"
#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/Electromagnetics/Common/MagneticConstants.hpp"

#include <memory>
#include <string>
#include <string_view>

class WeakFormManager;

namespace ostrel::Electromagnetics::Electrostatics {

class ElectrostaticsModel;

/// The vacuum permittivity in F/m.
inline constexpr double vacuumPermittivity = ostrel::Electromagnetics::eps0;

class ElectrostaticMaterialTrait : public virtual MaterialTrait {
public:
    ~ElectrostaticMaterialTrait() override = default;
    virtual void registerWeakForms(WeakFormManager& manager, ElectrostaticsModel const& model) const = 0;
    /// The absolute permittivity in F/m; a new engine at every call.
    virtual std::shared_ptr<fem::Coefficient const> getElectricPermittivity() const = 0;
    fem::Array<int> const& getAttributes() const override = 0;
};

/// How a material evaluates its permittivity.
class ElectricPermittivityMethodTrait : public virtual ostrel::Common::MethodScalarTrait {
public:
    ~ElectricPermittivityMethodTrait() override = default;
};

/// A constant relative permittivity εr; the engine holds εr·ε0.
class ElectricPermittivityMethodRelativeConstant : public ElectricPermittivityMethodTrait,
                                                   public SerializableObject,
                                                   public SerializationTrait {
public:
    static constexpr std::string_view className =
        "Electromagnetics.Electrostatics.ElectricPermittivityMethodRelativeConstant";

    explicit ElectricPermittivityMethodRelativeConstant(double relativePermittivity);
    /// Reads "Value".
    explicit ElectricPermittivityMethodRelativeConstant(Properties const& properties);

    std::shared_ptr<fem::Coefficient const> getMethod() const override;
    double getRelativePermittivity() const { return relative; }
    void load(Properties const& properties) override;
    /// "ClassName", then "Value".
    void save(Properties& properties) const override;

private:
    double relative = 1.0;
};

/// The absolute permittivity in F/m given by a scalar coefficient function, used as it is.
class ElectricPermittivityMethodFunction : public ElectricPermittivityMethodTrait,
                                           public ostrel::Common::MethodScalarFunction {
public:
    static constexpr std::string_view className =
        "Electromagnetics.Electrostatics.ElectricPermittivityMethodFunction";

    explicit ElectricPermittivityMethodFunction(std::shared_ptr<CffScalarVariableTrait> const& function);
    /// Reads "CffScalar" (the function, by its own "ClassName").
    explicit ElectricPermittivityMethodFunction(Properties const& properties);

    std::shared_ptr<fem::Coefficient const> getMethod() const override;
    /// "ClassName" and, when the function can be saved, "CffScalar"; a function that cannot be saved
    /// (a model's output field, say) is refused, since it could not be read back.
    void save(Properties& properties) const override;
};

class ElectrostaticMaterial : public ElectrostaticMaterialTrait,
                              public SerializableObject,
                              public SerializationTrait {
public:
    static constexpr std::string_view className = "thermal.ElectrostaticMaterial";

    /// A null method is refused.
    ElectrostaticMaterial(std::string const& name, Marker const& marker,
                          std::shared_ptr<ElectricPermittivityMethodTrait> method);
    /// Reads "Name", "Marker" and "ElectricPermittivityProperty"; a null method is refused.
    explicit ElectrostaticMaterial(Properties const& properties);

    void registerWeakForms(WeakFormManager& manager, ElectrostaticsModel const& model) const override;
    std::shared_ptr<fem::Coefficient const> getElectricPermittivity() const override;
    fem::Array<int> const& getAttributes() const override { return marker.getAssociatedAttributes(); }
    std::shared_ptr<ElectricPermittivityMethodTrait> const& getPermittivityMethod() const { return method; }

    void load(Properties const&) override {}
    /// Writes what the properties constructor reads.
    void save(Properties& properties) const override;
    std::string_view getName() const override { return name.getName(); }
    Marker const& getMarker() const override { return marker; }

private:
    Name name;
    Marker marker;
    std::shared_ptr<ElectricPermittivityMethodTrait> method;
};

} // namespace ostrel::Electromagnetics::Electrostatics
