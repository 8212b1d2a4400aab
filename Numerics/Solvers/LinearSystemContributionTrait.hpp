#pragma once
// One contribution to a coupled block system: a model's own field block, or the few rows of a circuit.
// The block solver lays out the blocks of every active contribution in order (getBlockInfos), lets each
// place its blocks and vector parts (setSubMatrices, with the global numbers of its blocks), solves, and
// lets each take its part of the solution (recover), summing the returned (change², size²) pairs.
#include "Numerics/Solvers/BlockSystem.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

class LinearSystemContributionTrait {
public:
    virtual ~LinearSystemContributionTrait() = default;

    /// The blocks this contribution adds, in order.
    virtual std::vector<BlockInfo> getBlockInfos() const = 0;
    /// Places the blocks whose global numbers are `indices` (one per block of getBlockInfos) into the
    /// view's operator and vectors; returns the sub-matrices it filled.
    virtual std::vector<std::shared_ptr<BlockSubMatrix>>
    setSubMatrices(BlockSystemView const& view, std::vector<int> const& indices) const = 0;
    /// Takes this contribution's part of the solution, scaled by `factor`; returns (change², size²).
    virtual std::pair<double, double> recover(fem::BlockVector const& solution,
                                              std::vector<int> const& indices, double factor) const = 0;
    /// An inactive contribution takes no part in the system.
    virtual bool isActive() const { return true; }
    /// The factor the last recover applied when this contribution chose the step itself (a line search
    /// that moved the whole system along the correction): the contributions after it take that factor in
    /// place of the set one. None when it kept the set factor.
    virtual std::optional<double> takenFactor() const { return std::nullopt; }
};

/// The contributions of one block solve, in order; the owners keep them alive for the solve.
using LinearSystemContributions = std::vector<std::shared_ptr<LinearSystemContributionTrait const>>;
