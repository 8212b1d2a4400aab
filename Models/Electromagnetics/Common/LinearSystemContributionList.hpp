#pragma once
// The contributions other objects register with a magnetic model's linear system (coils, circuits):
// held weakly, so a contribution that is gone simply drops out; the model itself always comes first.
#include "Numerics/Solvers/LinearSystemContributionTrait.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace ostrel::Electromagnetics {

using HeldLinearSystemContributions = std::vector<std::weak_ptr<LinearSystemContributionTrait const>>;

/// Adds `contribution` to `held`, forgetting the ones that are gone; the owner itself and a repeated
/// registration are ignored, a null contribution is refused naming the owner.
inline void
registerLinearSystemContribution(HeldLinearSystemContributions& held,
                                 std::shared_ptr<LinearSystemContributionTrait const> const& contribution,
                                 LinearSystemContributionTrait const* owner, std::string_view ownerName) {
    if (!contribution)
        throw std::invalid_argument(
            fmt::format("{}::registerLinearSystemContribution: the contribution is null.", ownerName));
    if (contribution.get() == owner) return;
    std::erase_if(held, [](auto const& entry) { return entry.expired(); });
    for (auto const& entry : held)
        if (entry.lock() == contribution) return;
    held.push_back(contribution);
}

/// The owner (without ownership: the caller works on its behalf), then every live, active contribution.
inline LinearSystemContributions activeLinearSystemContributions(HeldLinearSystemContributions const& held,
                                                                 LinearSystemContributionTrait const* owner) {
    LinearSystemContributions active;
    active.reserve(held.size() + 1);
    active.emplace_back(std::shared_ptr<LinearSystemContributionTrait const>(), owner);
    for (auto const& entry : held)
        if (auto contribution = entry.lock(); contribution && contribution->isActive())
            active.push_back(std::move(contribution));
    return active;
}

} // namespace ostrel::Electromagnetics
