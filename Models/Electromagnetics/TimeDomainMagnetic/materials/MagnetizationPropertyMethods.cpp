/*
 * Registers the remanence methods with the serializer under their factory keys, as part of
 * initialising a namespace-scope constant.
 */
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagnetizationPropertyMethods.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Serialization/Serialization.hpp"

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

namespace {
// The && chain registers in the order written and stops at the first call that yields false, which
// would leave the classes after it unregistered.
bool const OSTREL_UNIQUE_NAME(registered) = Serialization::registerClass<MagnetizationPropertyMethodZero>(
                                                MagnetizationPropertyMethodZero::factoryKey) &&
                                            Serialization::registerClass<MagnetizationPropertyMethodConstant>(
                                                MagnetizationPropertyMethodConstant::factoryKey) &&
                                            Serialization::registerClass<MagnetizationPropertyMethodVariable>(
                                                MagnetizationPropertyMethodVariable::factoryKey);
} // namespace

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
