// The transient magnetic model's output fields as named coefficient functions, and the couplings it
// offers to other models.
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Models/CouplingRegistry.hpp"

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

void TimeDomainMagneticModel::registerCoefficientFunctions(CoefficientFunctionManager&) {}

void TimeDomainMagneticModel::provideCouplings(ostrel::Coupling::CouplingRegistry&) const {}

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
