#pragma once
// What the magnetic models' solvers share: the checked settings of the implicit-solver interface (Krylov
// limits, under-relaxation, printing, freezing) with their five saved keys, and the bookkeeping of one
// block solve over the active linear-system contributions (layout, recovery, the correction norm).
#include "Base/Traits/ImplicitSolverTrait.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Core/Serialization/SerializationTrait.hpp"
#include "Numerics/Solvers/LinearSystemContributionTrait.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class Properties;

namespace ostrel::Electromagnetics {

class MagneticSolverBase : public SerializableObject,
                           public SerializationTrait,
                           public ostrel::ImplicitSolverTrait {
public:
    /// At least 1 (std::invalid_argument naming the value; the setting is kept).
    void setIterationNumber(int iterations) override;
    /// A finite number >= 0.
    void setRelativeTolerance(double tolerance) override;
    /// A finite number >= 0.
    void setAbsoluteTolerance(double tolerance) override;
    /// In (0, 2].
    void setUnderrelaxationFactor(double factor) override;
    void setVerbose(bool on) override { verbose = on; }
    void setFrozen(bool on) override { frozen = on; }

    int getIterationNumber() const { return iterationNumber; }
    double getRelativeTolerance() const { return relativeTolerance; }
    double getAbsoluteTolerance() const { return absoluteTolerance; }
    double getUnderrelaxationFactor() const { return underrelaxationFactor; }
    bool isFrozen() const { return frozen; }
    bool isVerbose() const { return verbose; }

protected:
    /// `owner` names the solver in messages ("TimeDomainMagneticSolver").
    MagneticSolverBase(std::string_view className, std::string_view owner);
    MagneticSolverBase(MagneticSolverBase const& other);
    MagneticSolverBase& operator=(MagneticSolverBase const&) = delete;

    /// Reads "IterationNumber", "RelativeTolerance", "AbsoluteTolerance", "UnderrelaxationFactor" and
    /// "IsFrozen" (every key required, values checked as the setters check them).
    void loadSettings(Properties const& properties);
    /// Writes "ClassName" and the five keys loadSettings reads, in that order.
    void saveSettings(Properties& properties) const;

    int iterationNumber = 250;
    double relativeTolerance = 1e-6;
    double absoluteTolerance = 0.0;
    double underrelaxationFactor = 1.0;
    bool frozen = false;
    bool verbose = false;

private:
    std::string owner;
};

/// The active contributions of one block solve laid out in order: each with the global numbers of its
/// blocks, the blocks' descriptions and their offsets (one more than blocks, starting at 0).
struct ContributionLayout {
    struct Entry {
        LinearSystemContributionTrait const* contribution;
        std::vector<int> indices;
    };
    std::vector<Entry> entries;
    std::vector<BlockInfo> infos;
    std::vector<int> offsets{0};

    /// Skips null and inactive contributions; a negative block size throws naming `owner` and the block.
    static ContributionLayout collect(LinearSystemContributions const& contributions, std::string_view owner);
    /// The offsets as fem's array.
    fem::Array<int> blockOffsets() const;
    /// Hands every contribution its part of `solution` scaled by `factor` (or by the factor an earlier
    /// contribution's line search took, see takenFactor); the summed (change², size²).
    std::pair<double, double> recover(fem::BlockVector const& solution, double factor) const;
};

/// The contributions after a model in its block solve (the circuits' unknowns), carried with the model's
/// field along a line search of the whole correction: their recover adds the given multiple of their part,
/// so they are moved by differences. The layout then hands them the step the search took (takenFactor),
/// so a search ends with `moveTo(0)`.
class CircuitsAlongStep {
public:
    /// `model` is the contribution that searches; `owner` names it in layout errors.
    CircuitsAlongStep(LinearSystemContributions const& contributions,
                      LinearSystemContributionTrait const* model, fem::BlockVector const& solution,
                      std::string_view owner);
    /// Whether the model is the first contribution of the solve (the others follow its step).
    bool modelLeads() const { return leads; }
    /// Whether there are contributions after the model.
    bool any() const { return layout.entries.size() > 1; }
    /// Puts every contribution after the model at `alpha` times its part of the correction.
    void moveTo(double alpha);

private:
    ContributionLayout layout;
    fem::BlockVector const& solution;
    bool leads = false;
    double at = 0.0;
};

/// sqrt(change² / max(size², smallest normal double)); a non-finite result throws naming `model`.
double relativeCorrectionNorm(double change, double size, std::string_view model);

/// What an unconverged Krylov solve is worth: one that has not even halved its residual (final / initial
/// > 0.5) made no progress and its correction is discarded, the iterate already at the residual floor;
/// any other (including negative or zero norms) is a failure.
enum class UnconvergedKrylov : std::uint8_t { Discard, Fail };
UnconvergedKrylov judgeUnconvergedKrylov(double initial, double final);

/// Whether every entry of `v` is finite.
bool allFinite(fem::Vector const& v);

} // namespace ostrel::Electromagnetics
