#pragma once
// The matching interfaces of a transient magnetic model, as the body hat function carries them: one per
// matching-interface condition of the model, in the model's condition order (its two markers and its
// transform; periodic and anti-periodic alike).
#include "Base/Types/Value.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/reports/BodyHatFunction.hpp"

#include <functional>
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

/// Builds one stress engine (a 3×3 matrix coefficient) for one worker thread.
using StressFactory = std::function<std::shared_ptr<fem::MatrixCoefficient const>()>;

/// What the virtual-work integral of the stress sums: the force density −T ∇φ, or its moment about
/// the origin −x × (T ∇φ).
enum class StressLoad { Force, Torque };

/// ∫ of the force density (or of its moment) over `mesh`, with φ the hat function of `body` carried
/// across `interfaces` and T the stress of `makeStress`; quadrature `orderIncrement` above the cells'
/// weight order. The result does not depend on the thread count.
Value integrateStressLoad(Mesh const& mesh, Marker const& body,
                          std::vector<BodyHatFunction::MatchingInterface> const& interfaces,
                          StressFactory const& makeStress, int orderIncrement, StressLoad load);

/// The same load of the first transient magnetic model's electromechanical stress on `body`, with
/// quadrature 2 × the model's order + `extraOrder` (the torque's lever arm adds one).
Value evaluateStressLoad(std::string_view report, Marker const& body, StressLoad load, int extraOrder);

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
