/*
 * Resolves couplings through the simulation that is current at the time of the call, so nothing is
 * cached between calls.
 */
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Models/CouplingRegistry.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation.hpp"

namespace ostrel::Coupling {

CouplingRegistry const& registry() {
    return Simulation::current("a coupling between models").getModelManager()->getCouplingRegistry();
}

std::shared_ptr<fem::Coefficient const> temperature(std::string_view requester) {
    auto const& couplings = registry();
    auto const& functions = *Simulation::current("a coupling between models").getCoefficientManager();
    // This fallback bypasses get(), so no read is noted for it; a model that provides the
    // temperature takes precedence.
    if (!couplings.has<Temperature>() && functions.hasCffScalar("Temperature"))
        return functions.getCffScalar("Temperature")->getEngine();
    return couplings.get<Temperature>(requester);
}

} // namespace ostrel::Coupling
