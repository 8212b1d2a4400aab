#pragma once
// The matching interfaces of a transient magnetic model, as the body hat function carries them: one per
// matching-interface condition of the model, in the model's condition order (its two markers and its
// transform; periodic and anti-periodic alike).
#include "Models/Electromagnetics/TimeDomainMagnetic/reports/BodyHatFunction.hpp"

#include <vector>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

class TimeDomainMagneticModel;

std::vector<BodyHatFunction::MatchingInterface> matchingInterfaces(TimeDomainMagneticModel const& model);

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
