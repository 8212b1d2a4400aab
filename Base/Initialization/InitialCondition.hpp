#pragma once
// The value a field variable starts from: a scalar coefficient function (a constant, an expression or
// a user function), projected onto the variable's space when its model sets up its solution. Owners
// persist it as a child object ("ClassName" "InitialCondition", the function under "CffScalar").
#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/SerializationTrait.hpp"

#include <memory>
#include <string_view>

class GfVariable;
namespace fem {
class Vector;
}

namespace ostrel::Base::Initialization {

/// Refuses (std::runtime_error) projected or evaluated field values that are not all finite numbers:
/// "<subject> gives <value> at <k> of <n> degrees of freedom (the first at dof <i>); <what> must be a
/// finite number everywhere." `subject` names the owner and the field ("TimeDomainMaxwellModel 'M': the
/// initial electric field 'E0'"), `what` the role ("an initial field").
void require_finite_field(const fem::Vector& values, std::string_view subject, std::string_view what);

class InitialCondition : public SerializationTrait {
public:
    /// A constant initial value.
    explicit InitialCondition(double value);
    /// Restored from saved properties (see load).
    explicit InitialCondition(const Properties& properties);
    ~InitialCondition() override;

    /// Restores the function from "CffScalar"; a null entry leaves no function.
    void load(const Properties& properties) override;
    void save(Properties& properties) const override;

    /// Replaces the function (shared, not copied).
    void setInitialCondition(const std::shared_ptr<CffScalarVariableInputTrait>& value);
    void setConstant(double value);
    const std::shared_ptr<CffScalarVariableInputTrait>& getInitialCondition() const { return cff_scalar; }

    /// Projects the function onto the variable, overwriting every degree of freedom. Without a
    /// function (restored from a null entry) it refuses.
    void initialize(const GfVariable& variable) const;

private:
    std::shared_ptr<CffScalarVariableInputTrait> cff_scalar;
};

} // namespace ostrel::Base::Initialization
