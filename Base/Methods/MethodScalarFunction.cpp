/*
 * Wraps a scalar coefficient function as a serializable method that hands out the function's
 * engine; only the class name is persisted.
 */
#include "Base/Methods/MethodScalarFunction.hpp"
#include "Core/Common/UniqueName.hpp"
#include "Core/Serialization/Serialization.hpp"

#include <stdexcept>

namespace ostrel::Common {

namespace {
// Initialising this constant performs the registration as a side effect.
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<MethodScalarFunction>("MethodScalarFunction");
} // namespace

MethodScalarFunction::MethodScalarFunction(std::shared_ptr<CffScalarVariableTrait> const& function)
    : SerializableObject("MethodScalarFunction"), function(function) {}

// Leaves function null, so getMethod throws on an object restored this way.
MethodScalarFunction::MethodScalarFunction(Properties const& properties)
    : SerializableObject("MethodScalarFunction", properties) {}

std::shared_ptr<fem::Coefficient const> MethodScalarFunction::getMethod() const {
    if (!function)
        throw std::runtime_error(
            "MethodScalarFunction: no coefficient function is set; a restored method needs its "
            "function given again before it can be evaluated.");
    return function->getEngine();
}

// Nothing is read back, matching save, which does not write the function.
void MethodScalarFunction::load(Properties const&) {}

void MethodScalarFunction::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
}

} // namespace ostrel::Common
