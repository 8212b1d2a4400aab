#pragma once
// Quadrature of the part {φ > 0} of an element, φ a level-set coefficient, over fem's cut-cell rule
// generator (LevelSetIntegrationRules). The generator keeps per-element scratch, so every thread that
// asks gets a generator of its own (made on its first request); one CutVolumeRules may therefore be
// shared by integrator copies working on several threads. The level-set coefficient must be reentrant.
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/intrules.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace fem {
class LevelSetIntegrationRules;
}

namespace ostrel::Core::WeakForms {

class CutVolumeRules {
public:
    /// Rules exact to `order` on the uncut parts, φ interpolated at `levelSetOrder`; a null or
    /// non-reentrant φ and orders below 1 are refused.
    CutVolumeRules(int order, std::shared_ptr<fem::Coefficient const> levelSet, int levelSetOrder);
    ~CutVolumeRules();
    CutVolumeRules(CutVolumeRules const&) = delete;
    CutVolumeRules& operator=(CutVolumeRules const&) = delete;

    /// The rule of {φ > 0} in the element of T (reference points, reference weights): empty where φ < 0
    /// throughout, the whole element's rule where φ > 0 throughout.
    void getVolumeRule(fem::ElementTransformation& T, fem::IntegrationRule& result) const;

    int getOrder() const { return order; }
    int getLevelSetOrder() const { return levelSetOrder; }

private:
    fem::LevelSetIntegrationRules& generator() const;

    int order;
    std::shared_ptr<fem::Coefficient const> levelSet;
    int levelSetOrder;
    mutable std::mutex lock;
    mutable std::map<std::thread::id, std::unique_ptr<fem::LevelSetIntegrationRules>> generators;
};

} // namespace ostrel::Core::WeakForms
