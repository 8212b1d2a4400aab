#pragma once
// The interfaces through which the structural model, its output fields, its materials and its
// conditions meet: a material gives E, ν, the Cauchy stress of the model's displacement and its
// stiffness forms; a condition gives load forms and the displacement dofs it fixes.
#include "Base/Traits/ConstraintTraits.hpp"
#include "Base/Traits/MaterialTraits.hpp"
#include "Core/Serialization/SerializationTrait.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Fem/fem/coefficient.hpp"

#include <memory>

class WeakFormManager;

namespace ostrel::Models::Structural {

class StructuralModel;

/// The displacement u, three components per node.
class GfDisplacement : public GfVariable {
public:
    using GfVariable::GfVariable;
};

class StructuralMaterialTrait : public MaterialTrait,
                                public ostrel::RegisterWeakFormTraitBase<WeakFormManager, StructuralModel> {
public:
    ~StructuralMaterialTrait() override = default;
    virtual std::shared_ptr<fem::Coefficient const> getYoungsModulus() const = 0;
    virtual std::shared_ptr<fem::Coefficient const> getPoissonsRatio() const = 0;
    /// The 3×3 Cauchy stress of the model's current displacement; the model must be initialised.
    virtual std::shared_ptr<fem::MatrixCoefficient const>
    getCauchyStressTensor(StructuralModel const& model) const = 0;
};

class StructuralConditionTrait : public ConditionTrait,
                                 public SerializationTrait,
                                 public ostrel::RegisterWeakFormTraitBase<WeakFormManager, StructuralModel>,
                                 public ostrel::ConstraintsTrait {
public:
    ~StructuralConditionTrait() override = default;
};

} // namespace ostrel::Models::Structural
