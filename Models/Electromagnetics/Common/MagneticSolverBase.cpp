/*
 * Holds the checked settings of the magnetic solvers and the bookkeeping around one block solve. A
 * solve's contributions are first collected into a layout that numbers their blocks, and the
 * solution is later handed back through the same numbering, giving the squared sums from which the
 * relative correction is formed. During a line search the contributions after the model can be
 * moved along with it. The remaining helpers judge a Krylov result and check vectors for
 * non-finite entries.
 */
#include "Models/Electromagnetics/Common/MagneticSolverBase.hpp"

#include "Core/Serialization/Properties.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <stdexcept>

namespace ostrel::Electromagnetics {

MagneticSolverBase::MagneticSolverBase(std::string_view className, std::string_view owner)
    : SerializableObject(className), owner(owner) {}

// The settings are copied one by one, so a new field has to be added here or a copy will take its
// default value.
MagneticSolverBase::MagneticSolverBase(MagneticSolverBase const& other)
    : SerializableObject(other.getClassName()), SerializationTrait(other), ostrel::ImplicitSolverTrait(other),
      iterationNumber(other.iterationNumber), relativeTolerance(other.relativeTolerance),
      absoluteTolerance(other.absoluteTolerance), underrelaxationFactor(other.underrelaxationFactor),
      frozen(other.frozen), verbose(other.verbose), owner(other.owner) {}

void MagneticSolverBase::setIterationNumber(int iterations) {
    if (iterations < 1)
        throw std::invalid_argument(
            fmt::format("{}: the iteration number must be at least 1, got {}.", owner, iterations));
    iterationNumber = iterations;
}

void MagneticSolverBase::setRelativeTolerance(double tolerance) {
    // The finiteness test is needed for infinity, which would pass the sign test, and for NaN,
    // which compares false with everything.
    if (!std::isfinite(tolerance) || tolerance < 0.0)
        throw std::invalid_argument(fmt::format(
            "{}: the relative tolerance must be a finite number >= 0, got {}.", owner, tolerance));
    relativeTolerance = tolerance;
}

void MagneticSolverBase::setAbsoluteTolerance(double tolerance) {
    if (!std::isfinite(tolerance) || tolerance < 0.0)
        throw std::invalid_argument(fmt::format(
            "{}: the absolute tolerance must be a finite number >= 0, got {}.", owner, tolerance));
    absoluteTolerance = tolerance;
}

void MagneticSolverBase::setUnderrelaxationFactor(double factor) {
    // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
    if (!(factor > 0.0 && factor <= 2.0))
        throw std::invalid_argument(
            fmt::format("{}: the under-relaxation factor must be in (0, 2], got {}.", owner, factor));
    underrelaxationFactor = factor;
}

// All keys are read into locals before a setting changes, so a read that throws leaves the solver
// as it was. The values then pass through the setters, which apply the same range checks as a
// direct call.
void MagneticSolverBase::loadSettings(Properties const& properties) {
    int iterations = 0;
    double relative = 0.0, absolute = 0.0, factor = 0.0;
    bool readFrozen = false;
    properties.load(iterations, "IterationNumber");
    properties.load(relative, "RelativeTolerance");
    properties.load(absolute, "AbsoluteTolerance");
    properties.load(factor, "UnderrelaxationFactor");
    properties.load(readFrozen, "IsFrozen");
    setIterationNumber(iterations);
    setRelativeTolerance(relative);
    setAbsoluteTolerance(absolute);
    setUnderrelaxationFactor(factor);
    frozen = readFrozen;
}

// The verbose flag is not written, so it does not travel with a saved solver.
void MagneticSolverBase::saveSettings(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("IterationNumber", iterationNumber);
    properties.save("RelativeTolerance", relativeTolerance);
    properties.save("AbsoluteTolerance", absoluteTolerance);
    properties.save("UnderrelaxationFactor", underrelaxationFactor);
    properties.save("IsFrozen", frozen);
}

// Blocks are numbered in the order of the contributions. A model with one block of size 10
// followed by a circuit with blocks of 3 and 2 gives indices {0} and {1, 2} and offsets {0, 10,
// 13, 15}.
ContributionLayout ContributionLayout::collect(LinearSystemContributions const& contributions,
                                               std::string_view owner) {
    ContributionLayout layout;
    for (auto const& contribution : contributions) {
        if (!contribution || !contribution->isActive()) continue;
        // The entry keeps a raw pointer, so the contributions must outlive the layout.
        Entry entry{contribution.get(), {}};
        for (BlockInfo const& info : contribution->getBlockInfos()) {
            if (info.size < 0)
                throw std::runtime_error(
                    fmt::format("{}: block \"{}\" has the negative size {}.", owner, info.name, info.size));
            // Taken before the push below, so it is this block's own number.
            entry.indices.push_back(static_cast<int>(layout.infos.size()));
            layout.infos.push_back(info);
            layout.offsets.push_back(layout.offsets.back() + info.size);
        }
        layout.entries.push_back(std::move(entry));
    }
    return layout;
}

fem::Array<int> ContributionLayout::blockOffsets() const {
    fem::Array<int> result(static_cast<int>(offsets.size()));
    for (int k = 0; k < result.Size(); ++k)
        result[k] = offsets[static_cast<std::size_t>(k)];
    return result;
}

// Squares are summed rather than norms, so the totals combine into one root over all
// contributions. The order matters: if the model is called with 1 and its search took 0.5, the
// entries after it receive 0.5.
std::pair<double, double> ContributionLayout::recover(fem::BlockVector const& solution, double factor) const {
    double change = 0.0;
    double size = 0.0;
    for (Entry const& entry : entries) {
        auto const [entryChange, entrySize] = entry.contribution->recover(solution, entry.indices, factor);
        change += entryChange;
        size += entrySize;
        // A contribution that searched the step along the whole correction sets it for those after it.
        if (std::optional<double> const taken = entry.contribution->takenFactor()) factor = *taken;
    }
    return {change, size};
}

// The layout is declared before the flag and so is built first, which the test of its front entry
// relies on. The solution is held by reference and must outlive this object.
CircuitsAlongStep::CircuitsAlongStep(LinearSystemContributions const& contributions,
                                     LinearSystemContributionTrait const* model,
                                     fem::BlockVector const& solution, std::string_view owner)
    : layout(ContributionLayout::collect(contributions, owner)), solution(solution),
      leads(!layout.entries.empty() && layout.entries.front().contribution == model) {}

// Since recover adds to the current state, only the difference from the last position is passed.
// Calling with 1, then 0.5, then 0 hands over 1, -0.5 and -0.5, which sum to zero. When the model
// does not lead, nothing moves.
void CircuitsAlongStep::moveTo(double alpha) {
    if (!leads || alpha == at) return;
    // Starts at 1 because entry 0 is the model, which moves its own field.
    for (std::size_t k = 1; k < layout.entries.size(); ++k)
        layout.entries[k].contribution->recover(solution, layout.entries[k].indices, alpha - at);
    at = alpha;
}

double relativeCorrectionNorm(double change, double size, std::string_view model) {
    // A change² of 0.04 against a size² of 4 gives 0.1, and zero against zero gives 0 instead of
    // NaN. The argument order of std::max matters: a NaN size comes back as the first argument and
    // reaches the check below, where the reverse order would hide it.
    double const norm = std::sqrt(change / std::max(size, DBL_MIN));
    if (!std::isfinite(norm))
        throw std::runtime_error(fmt::format(
            "{}: the correction norm is not finite ({}: change² {}, size² {}).", model, norm, change, size));
    return norm;
}

UnconvergedKrylov judgeUnconvergedKrylov(double initial, double final) {
    double const ratio = final / initial;
    // A residual going from 1 to 0.6 is discarded, one going from 1 to 0.4 is a failure. The sign
    // tests are needed because two negative norms would give a positive ratio; a NaN fails the
    // comparisons and ends as a failure.
    return final >= 0.0 && initial >= 0.0 && ratio > 0.5 ? UnconvergedKrylov::Discard
                                                         : UnconvergedKrylov::Fail;
}

// Stops at the first NaN or infinity; an empty vector counts as finite.
bool allFinite(fem::Vector const& v) {
    for (int k = 0; k < v.Size(); ++k)
        if (!std::isfinite(v(k))) return false;
    return true;
}

} // namespace ostrel::Electromagnetics
