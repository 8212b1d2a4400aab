#pragma once
// The matching interfaces of a transient magnetic model, as the body hat function carries them: one per
// matching-interface condition of the model, in the model's condition order (its two markers and its
// transform; periodic and anti-periodic alike).
#include "Models/Electromagnetics/TimeDomainMagnetic/reports/BodyHatFunction.hpp"

#include <memory>
#include <string_view>
#include <vector>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

class TimeDomainMagneticModel;

std::vector<BodyHatFunction::MatchingInterface> matchingInterfaces(TimeDomainMagneticModel const& model);

/// What the force and torque reports evaluate on: the simulation's mesh and its first transient magnetic
/// model (the model manager's error when it holds none; a runtime error without a simulation or mesh).
struct ReportSubject {
    Mesh const& mesh;
    std::shared_ptr<TimeDomainMagneticModel const> model;
};
ReportSubject reportSubject(std::string_view report);

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
