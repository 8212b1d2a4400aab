#pragma once
// The boundary attributes of the conditions that close a waveguide cross-section in the time-domain
// Maxwell model: perfect electric conductors, waveguide ports and lumped ports (a perfect magnetic
// conductor is not a wall here).
#include "Fem/general/array.hpp"

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

class TimeDomainMaxwellModel;

/// The sorted, duplicate-free attributes of those conditions of the model, without the excluded ones.
fem::Array<int> get_condition_attributes(TimeDomainMaxwellModel const& model, fem::Array<int> const& exclude);

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell
