/*
 * Judges nonlinear convergence from what the models themselves report, for ending a step's
 * iterations early and for reporting the models that stopped above tolerance. Each function walks
 * the models in run order, passes over uninitialised ones and finds the convergence interface by
 * dynamic_cast. The first asks for a plain yes or no, while the other two compare the last change
 * with its tolerance.
 */
#include "Core/Models/NonlinearConvergence.hpp"

#include "Core/Common/Logger.hpp"
#include "Core/Models/ModelManager.hpp"

#include <fmt/format.h>

#include <string>

bool models_converged(ModelManager const& models) {
    bool any = false;
    for (auto const& model : models.getModelsInRunOrder()) {
        if (!model->isInitialized()) continue;
        auto const* trait = dynamic_cast<NonlinearConvergenceTrait const*>(model.get());
        if (!trait) {
            if (model->showResidual()) return false;
            continue;
        }
        if (!trait->isConverged()) return false;
        any = true;
    }
    // Stays false when no model reported convergence, an empty list included, so the absence of
    // reports does not count as convergence.
    return any;
}

int count_unconverged_models(ModelManager const& models) {
    int count = 0;
    for (auto const& model : models.getModelsInRunOrder()) {
        auto const* trait = dynamic_cast<NonlinearConvergenceTrait const*>(model.get());
        if (!trait || !model->isInitialized()) continue;
        auto const last = trait->lastNonlinearChange();
        // Negating <= instead of writing > also counts a NaN change, because comparisons with NaN
        // are false. A change equal to the tolerance is converged.
        if (last && !(last->change <= last->tolerance)) ++count;
    }
    return count;
}

int warn_unconverged_models(ModelManager const& models, std::uint32_t cap, std::string_view where) {
    int count = 0;
    for (auto const& model : models.getModelsInRunOrder()) {
        auto const* trait = dynamic_cast<NonlinearConvergenceTrait const*>(model.get());
        if (!trait || !model->isInitialized()) continue;
        auto const last = trait->lastNonlinearChange();
        // A NaN change fails this comparison too and is warned about, which keeps the result equal
        // to count_unconverged_models.
        if (!last || last->change <= last->tolerance) continue;
        ++count;
        Logger::log(
            Verbosity::WARNING,
            "{}: the nonlinear iteration did not converge{} within the cap of {} iterations: the last "
            "relative change {:.3e} is above the model's nonlinear tolerance {:.3e}; the result is the "
            "last iterate. Check the material data and the drive, or raise the tolerance "
            "(set_nonlinear_tolerance) or the cap.",
            model->getModelName(), where.empty() ? std::string() : fmt::format(" {}", where), cap,
            last->change, last->tolerance);
    }
    return count;
}
