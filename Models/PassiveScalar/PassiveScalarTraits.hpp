#pragma once
// The interfaces of the passive-scalar model: its time integration types, its solution variable, the
// material and condition interfaces through which it holds its materials and conditions, and the
// solution published as the coefficient function "PassiveScalar".
//
// Sign convention of every contribution: the semi-discrete system is M dc/dt = K c + b, K the main
// system and b the right-hand side exactly as the forms register them. Diffusion therefore enters K
// with −D (it damps), advection as the upwind discretisation of −∇·(q c), sources and inflow data as
// loads in b; a steady run solves −K c = b.
#include "Base/Traits/ConstraintTraits.hpp"
#include "Base/Traits/MaterialTraits.hpp"
#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ostrel::Models::PassiveScalar {

class PassiveScalarModel;

/// Explicit: three-stage SSP Runge-Kutta steps on partial assembly. Implicit: backward-Euler steps
/// on assembled matrices, solved directly.
enum class TimeIntegrationType : std::uint8_t { Explicit = 0, Implicit = 1 };

/// "Explicit" or "Implicit"; any other value: std::runtime_error "Unknown TimeIntegrationType".
std::string toString(TimeIntegrationType type);
/// The inverse of toString; any other text: std::runtime_error "Unknown TimeIntegrationType".
TimeIntegrationType timeIntegrationTypeFromString(std::string_view text);

/// The passive scalar.
class GfPassiveScalar : public GfVariable {
public:
    using GfVariable::GfVariable;
    ~GfPassiveScalar() override;
};

class PassiveScalarMaterialTrait : public MaterialTrait,
                                   public RegisterWeakFormTraitBase<WeakFormManager, PassiveScalarModel> {
public:
    ~PassiveScalarMaterialTrait() override = default;
    /// A new engine of the diffusivity D on every call.
    virtual std::shared_ptr<fem::Coefficient const> getDiffusivity() const = 0;
    /// Errors of the material that make the problem ill-posed (no method, a negative or non-finite
    /// diffusivity), each naming the material.
    virtual Validation validateDiffusivity() const { return {}; }
};

class PassiveScalarConditionTrait : public ConditionTrait,
                                    public RegisterWeakFormTraitBase<WeakFormManager, PassiveScalarModel>,
                                    public ConstraintsTrait {
public:
    ~PassiveScalarConditionTrait() override = default;
    /// The class name written in messages.
    virtual std::string_view conditionClass() const = 0;
    /// The velocity of an advection condition; null for every other condition.
    virtual std::shared_ptr<CffVectorVariableTrait> getAdvectionVelocity() const { return nullptr; }
    /// Refuses a condition without coefficient or with a marker of a kind it does not act on, naming
    /// the class, the name and the marker kind (std::invalid_argument).
    virtual void checkUsable() const = 0;
};

/// The model's passive scalar, "PassiveScalar".
class CffPassiveScalar : public CffScalarVariableTrait {
public:
    /// Holds the variable and its space: an engine stays valid (reading the field it was made on)
    /// after the model re-initialises or its mesh changes.
    class CffEngine : public ostrel::FastGridFunctionCoefficient {
    public:
        explicit CffEngine(PassiveScalarModel const& model);

    private:
        std::shared_ptr<void const> owner;
    };
    explicit CffPassiveScalar(PassiveScalarModel const& model) : model(model) {}
    std::string_view getName() const override { return "PassiveScalar"; }
    FieldSupport getFieldSupport() const override { return FieldSupport::Discontinuous; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override;

private:
    PassiveScalarModel const& model;
};

/// "<Class> \"<name>\": " as the messages of conditions and materials begin.
std::string messagePrefix(std::string_view className, std::string_view name);

/// A velocity engine with exactly `dimension` components (extra components dropped, missing ones 0),
/// so that a three-component velocity serves a two-dimensional mesh.
std::shared_ptr<fem::VectorCoefficient const>
fitVelocity(std::shared_ptr<fem::VectorCoefficient const> velocity, int dimension);

/// factor · c, of the order of c.
std::shared_ptr<fem::Coefficient const> scaled(std::shared_ptr<fem::Coefficient const> c, double factor);

} // namespace ostrel::Models::PassiveScalar
