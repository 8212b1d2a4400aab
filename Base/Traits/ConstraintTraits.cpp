/*
 * Merges equality ties between dofs with a weighted union-find: each tie links two group roots,
 * and a last pass expresses every linked dof by its root.
 */
#include "Base/Traits/ConstraintTraits.hpp"

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <stdexcept>

namespace ostrel {

std::vector<DofPair> resolve_tie_chains(std::vector<DofPair> const& pairs) {
    // value(dof) = weight · value(parent); roots have no entry.
    std::map<int, std::pair<int, double>> parent;
    // Multiplies the weights on the way up; a dof without an entry is its own root with weight 1.
    auto find = [&](int dof) {
        double weight = 1.0;
        for (auto it = parent.find(dof); it != parent.end(); it = parent.find(dof)) {
            weight *= it->second.second;
            dof = it->second.first;
        }
        return std::pair<int, double>{dof, weight};
    };
    for (DofPair const& pair : pairs) {
        // Factors are divided by and inverted below, so zero and non-finite ones can't be used.
        if (pair.coefficient == 0.0 || !std::isfinite(pair.coefficient))
            throw std::runtime_error(
                fmt::format("resolve_tie_chains: dof {} is tied to dof {} with the factor {}.",
                            pair.slave_tdof, pair.master_tdof, pair.coefficient));
        auto const [masterRoot, masterWeight] = find(pair.master_tdof);
        auto const [slaveRoot, slaveWeight] = find(pair.slave_tdof);
        // slave = c·master  ⇔  slaveWeight·slaveRoot = c·masterWeight·masterRoot
        double const factor = pair.coefficient * masterWeight / slaveWeight;
        // Both dofs are already related, so the tie must agree. If 5 = 8 · dof 1 is known,
        // repeating it gives 8 · 1 / 8 = 1, while 5 = 2 · dof 1 gives 0.25 and throws.
        if (masterRoot == slaveRoot) {
            if (std::abs(factor - 1.0) > 1e-12)
                throw std::runtime_error(
                    fmt::format("resolve_tie_chains: the ties of dof {} and dof {} contradict "
                                "each other (factor {} where 1 follows from the other ties).",
                                pair.slave_tdof, pair.master_tdof, factor));
            continue;
        }
        // The smaller root stays root, so the factor is inverted when the master's root is the
        // larger.
        if (masterRoot < slaveRoot)
            parent[slaveRoot] = {masterRoot, factor};
        else
            parent[masterRoot] = {slaveRoot, 1.0 / factor};
    }
    std::vector<DofPair> resolved;
    resolved.reserve(parent.size());
    // Ties 5 = 2 · dof 3 and 3 = 4 · dof 1 come out as 3 = 4 · dof 1 and 5 = 8 · dof 1, in
    // ascending slave order.
    for (auto const& [dof, link] : parent) {
        auto const [root, weight] = find(dof);
        resolved.push_back(DofPair{root, dof, weight});
    }
    return resolved;
}

} // namespace ostrel
