#include "Core/Models/NonlinearConvergence.hpp"

#include "Core/Common/Logger.hpp"
#include "Core/Models/ModelManager.hpp"

void warn_unconverged_models(ModelManager const& models, std::uint32_t iterations) {
    for (auto const& model : models.getModelsInRunOrder()) {
        auto const* trait = dynamic_cast<NonlinearConvergenceTrait const*>(model.get());
        if (!trait || !model->isInitialized()) continue;
        auto const last = trait->lastNonlinearChange();
        if (!last || last->change <= last->tolerance) continue;
        Logger::log(Verbosity::WARNING,
                    "{}: the nonlinear iteration did not converge in {} iterations: the last relative change "
                    "{:.3e} is above the tolerance {:.3e}. Run more iterations or check the material data.",
                    model->getModelName(), iterations, last->change, last->tolerance);
    }
}
