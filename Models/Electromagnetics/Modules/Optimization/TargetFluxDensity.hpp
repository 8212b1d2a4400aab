#pragma once
// The flux density B of the transient magnetic model on a target region, as the uniform-field objective
// and its adjoint read it: at a point of a volume element from the model's flux-density engine, at a point
// of a boundary element from the volume element on the first side of its face (B is element-wise).
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/MagneticFluxFields.hpp"

#include <array>
#include <memory>

namespace ostrel::Electromagnetics::Optimization {

class UniformFieldObjective;

/// The sampled deviation d·B − B_t of the objective, with B at a point of a volume or boundary element.
class TargetFluxDensity {
public:
    TargetFluxDensity(TimeDomainMagnetic::TimeDomainMagneticModel const& model,
                      std::array<double, 3> direction, double target);
    /// B at the point; a boundary element reads the volume element on its face's first side. False (B
    /// zeroed) when that face has no first element.
    bool fluxDensity(fem::Vector& B, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;
    /// (d_x B_x + d_y B_y + d_z B_z) − B_t.
    double deviation(fem::Vector const& B) const;

private:
    TimeDomainMagnetic::CffMagneticFluxDensity::CffEngine flux;
    fem::Mesh* mesh; // not owned: the model's mesh
    std::array<double, 3> direction;
    double target;
};

/// The model the objective samples: the first transient magnetic model of the simulation. Refuses a missing
/// model with the objective's message and a model in the T-Ω formulation (no vector potential), naming
/// `who`.
std::shared_ptr<TimeDomainMagnetic::TimeDomainMagneticModel> findObjectiveModel(char const* who);

} // namespace ostrel::Electromagnetics::Optimization
