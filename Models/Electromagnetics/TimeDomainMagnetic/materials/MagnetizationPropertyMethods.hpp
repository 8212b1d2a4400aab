#pragma once
// How a transient magnetic material knows its remanent flux density Br (T), the source of a permanent
// magnet: none, a constant vector (finite components), or a user's vector coefficient function that may
// vary in space. The value does not depend on the solution, so no model is asked for.
#include "Base/Methods/PropertyMethods.hpp"

#include <memory>
#include <string_view>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

class MagnetizationPropertyTrait : public virtual ostrel::Common::MethodVectorTrait,
                                   public virtual SerializationTrait {
public:
    ~MagnetizationPropertyTrait() override = default;
    virtual int coefficientOrder() const { return 0; }
};

class MagnetizationPropertyMethodZero
    : public MagnetizationPropertyTrait,
      public ostrel::Common::MethodVectorZero<MagnetizationPropertyMethodZero> {
public:
    static constexpr std::string_view factoryKey = "MagnetizationPropertyMethodZero";
    using MethodVectorZero::MethodVectorZero;
};

class MagnetizationPropertyMethodConstant
    : public MagnetizationPropertyTrait,
      public ostrel::Common::MethodVectorConstant<MagnetizationPropertyMethodConstant> {
public:
    static constexpr std::string_view factoryKey = "MagnetizationPropertyMethodConstant";
    using MethodVectorConstant::MethodVectorConstant;
};

class MagnetizationPropertyMethodVariable
    : public MagnetizationPropertyTrait,
      public ostrel::Common::MethodVectorVariable<MagnetizationPropertyMethodVariable> {
public:
    static constexpr std::string_view factoryKey = "MagnetizationPropertyMethodVariable";
    using MethodVectorVariable::MethodVectorVariable;
    int coefficientOrder() const override { return 1; }
};

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
