#pragma once
// How the output engines read the transient magnetic model: its potentials as grid functions (null
// where the model does not hold them) and the checks that refuse an engine whose potential the model's
// formulation lacks. Private to the output fields.
#include "Fem/fem/gridfunc.hpp"

#include <string_view>
#include <vector>

class Mesh;

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

class TimeDomainMagneticModel;

namespace model_access {

bool isVectorPotentialFormulation(TimeDomainMagneticModel const& model);

fem::GridFunction const* vectorPotential(TimeDomainMagneticModel const& model);
fem::GridFunction const* vectorPotentialOld(TimeDomainMagneticModel const& model);
fem::GridFunction const* scalarPotential(TimeDomainMagneticModel const& model);
fem::GridFunction const* scalarPotentialOld(TimeDomainMagneticModel const& model);
fem::GridFunction const* currentVectorPotential(TimeDomainMagneticModel const& model);
fem::GridFunction const* currentVectorPotentialOld(TimeDomainMagneticModel const& model);
/// The basis field of the first conductor loop, null without loops.
fem::GridFunction const* firstLoopField(TimeDomainMagneticModel const& model);

/// The potential, or std::runtime_error "<engine>: needs <what>, which a model in the <formulation>
/// formulation does not hold."
fem::GridFunction const& require(fem::GridFunction const* field, std::string_view engine,
                                 std::string_view what, TimeDomainMagneticModel const& model);

/// The model's mesh.
fem::Mesh& mesh(TimeDomainMagneticModel const& model);

} // namespace model_access
} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
