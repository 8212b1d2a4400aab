#pragma once
// The transient magnetic model's field engines that the material methods build their coefficients on,
// gathered in one place so the methods need not know the output fields' classes.
#include "Fem/fem/coefficient.hpp"

#include <memory>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

class TimeDomainMagneticModel;

/// The first transient magnetic model of the simulation's model manager; throws when there is none,
/// naming the caller.
std::shared_ptr<TimeDomainMagneticModel const> find_transient_magnetic_model(char const* caller);

/// B = curl A (plus remanence where the formulation adds it) at a point.
std::shared_ptr<fem::VectorCoefficient const> flux_density_engine(TimeDomainMagneticModel const& model);
/// curl A_old, the flux density of the previous time step (A formulation).
std::shared_ptr<fem::VectorCoefficient const> flux_density_old_engine(TimeDomainMagneticModel const& model);
/// μ of each material's law at the previous step's field H_old (T-Ω with eddy currents): μ(H_old)·H_old is
/// the previous step's flux density less the remanence. Refuses a field-dependent law that offers none.
std::shared_ptr<fem::MatrixCoefficient const> permeability_old_engine(TimeDomainMagneticModel const& model);
/// H at a point.
std::shared_ptr<fem::VectorCoefficient const> magnetic_field_engine(TimeDomainMagneticModel const& model);
/// H of the previous time step.
std::shared_ptr<fem::VectorCoefficient const> magnetic_field_old_engine(TimeDomainMagneticModel const& model);
/// ∇ψ of the magnetic scalar potential (T-Ω formulation).
std::shared_ptr<fem::VectorCoefficient const>
scalar_potential_gradient_engine(TimeDomainMagneticModel const& model);
/// The remanent magnetisation of the element's material.
std::shared_ptr<fem::VectorCoefficient const>
remanent_magnetization_engine(TimeDomainMagneticModel const& model);
/// The eddy-current suppression flag of the element (1 where suppressed).
std::shared_ptr<fem::Coefficient const> eddy_current_suppression_engine(TimeDomainMagneticModel const& model);

/// ½·H·B of two vector engines.
std::shared_ptr<fem::Coefficient const> half_dot_product(std::shared_ptr<fem::VectorCoefficient const> H,
                                                         std::shared_ptr<fem::VectorCoefficient const> B);

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
