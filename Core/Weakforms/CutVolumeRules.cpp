/*
 * Supplies cut-cell quadrature to several threads at once by keeping one rule generator per thread
 * id. The constructor refuses bad input, and each request then looks up or creates the calling
 * thread's generator and lets it fill the caller's rule.
 */
#include "Core/Weakforms/CutVolumeRules.hpp"

#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Fem/fem/intrules_cut.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace ostrel::Core::WeakForms {

CutVolumeRules::CutVolumeRules(int order, std::shared_ptr<fem::Coefficient const> levelSet, int levelSetOrder)
    : order(order), levelSet(std::move(levelSet)), levelSetOrder(levelSetOrder) {
    if (!this->levelSet) throw std::invalid_argument("CutVolumeRules: the level-set coefficient is null.");
    ostrel::require_reentrant(*this->levelSet, "CutVolumeRules");
    if (order < 1 || levelSetOrder < 1)
        throw std::invalid_argument(fmt::format(
            "CutVolumeRules: the rule order and the level-set order must be at least 1, got {} and {}.",
            order, levelSetOrder));
}

CutVolumeRules::~CutVolumeRules() = default;

// The lock covers only lookup and creation. The reference stays valid after it is released, since
// std::map never moves its nodes and no entry is removed before destruction.
fem::LevelSetIntegrationRules& CutVolumeRules::generator() const {
    std::lock_guard guard(lock);
    auto& slot = generators[std::this_thread::get_id()];
    if (!slot)
        // The generator only evaluates the coefficient, which is reentrant.
        slot = std::make_unique<fem::LevelSetIntegrationRules>(
            order, const_cast<fem::Coefficient&>(*levelSet), levelSetOrder);
    return *slot;
}

void CutVolumeRules::getVolumeRule(fem::ElementTransformation& T, fem::IntegrationRule& result) const {
    generator().GetVolumeIntegrationRule(T, result);
}

} // namespace ostrel::Core::WeakForms
