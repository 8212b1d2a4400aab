#pragma once
// Material property methods: how a material evaluates one property. A model declares a method trait per
// property deriving virtually from MethodScalarTrait; a concrete method derives from that trait and from one
// of the shared ostrel::Common::Method* classes, which supplies getMethod and persistence.
#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/SerializableObject.hpp"

#include <memory>

namespace ostrel::Common {

class MethodScalarTrait {
public:
    virtual ~MethodScalarTrait() = default;
    /// The coefficient that evaluates the property.
    virtual std::shared_ptr<fem::Coefficient const> getMethod() const = 0;
};

/// A property given by a user's scalar coefficient function. The function itself is not saved: a restored
/// method holds none until its owner gives it one again.
class MethodScalarFunction : public SerializableObject,
                             public SerializationTrait,
                             public virtual MethodScalarTrait {
public:
    explicit MethodScalarFunction(std::shared_ptr<CffScalarVariableTrait> const& function);
    explicit MethodScalarFunction(Properties const& properties);

    /// The function's engine; a method without a function throws std::runtime_error.
    std::shared_ptr<fem::Coefficient const> getMethod() const override;
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

protected:
    std::shared_ptr<CffScalarVariableTrait> function;
};

} // namespace ostrel::Common
