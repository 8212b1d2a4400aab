#pragma once
// What the electrostatics benchmarks share: the plate capacitor set up on a loaded mesh (φ = 0 on the
// boundary attribute 5 at x = 0, 1 on attribute 3 at x = 1, vacuum everywhere), the processor time
// of this process, and the reading of a size from the command line.
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsModel.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/ElectricPotentialCondition.hpp"
#include "Models/Electromagnetics/Electrostatics/materials/ElectrostaticMaterial.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

namespace ostrel::bench {

/// The vacuum, the grounded plate and the electrode on the model; the model added and initialised.
inline void
setUpPlateCapacitor(Simulation& simulation,
                    std::shared_ptr<Electromagnetics::Electrostatics::ElectrostaticsModel> const& model) {
    using namespace Electromagnetics::Electrostatics;
    model->addMaterial(std::make_shared<ElectrostaticMaterial>(
        "vacuum", Marker(Where::Volume, true),
        std::make_shared<ElectricPermittivityMethodRelativeConstant>(1.0)));
    model->addConditions(
        {std::make_shared<ElectricPotentialCondition>("ground", Marker(Where::Boundary, {5}),
                                                      std::make_shared<CffConstantScalar>(0.0)),
         std::make_shared<ElectricPotentialCondition>("electrode", Marker(Where::Boundary, {3}),
                                                      std::make_shared<CffConstantScalar>(1.0))});
    simulation.getModelManager()->addModel(model);
    simulation.getModelManager()->initialize();
}

/// User and system seconds of this process so far, all threads.
inline double processorSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

/// Reads a finite number in [low, high] (a whole one unless the option is --dofs), or says on the
/// error stream what was expected.
inline bool parseNumber(char const* option, char const* text, double low, double high, double& value) {
    char* end = nullptr;
    errno = 0;
    double const read = std::strtod(text, &end);
    bool const whole = std::strcmp(option, "--dofs") != 0;
    if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(read) || read < low || read > high ||
        (whole && read != std::floor(read))) {
        std::cerr << option << " '" << text << "' is out of range; expected "
                  << (whole ? "a whole number " : "") << "from " << low << " to " << high << "\n";
        return false;
    }
    value = read;
    return true;
}

} // namespace ostrel::bench
