/*
 * Computes one update of the electric potential and the bookkeeping of constraints that this
 * needs. Two free functions turn the list of conditions into data for the linear solver: one
 * gathers the fixed dofs and lets conditions write into the potential, the other joins their
 * multi-point rows into one system. The solve runs these first, since the residual has to see the
 * potential they leave behind, then assembles, solves for a correction, adds it and clears the
 * field. The potential and the field's linear form are changed in place along the way.
 */
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsSolver.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsModel.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/ElectrostaticConditionTrait.hpp"
#include "Numerics/Solvers/SolverAmg.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace ostrel::Electromagnetics::Electrostatics {

// Adds no state of its own; the inherited constructors let solve build the correction directly on
// the potential's space.
class GfElectricPotentialResidual : public GfVariable {
public:
    using GfVariable::GfVariable;
};

namespace {
// The flag exists so that the registration runs during static initialisation, under the same name
// that save writes.
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<ElectrostaticsSolver>(ElectrostaticsSolver::className);

// Works on the true dofs, so entries that merely follow from others carry no extra weight. The
// root is not taken here: values 3 and 4 give 25.
double trueSquaredNorm(fem::GridFunction const& gf) {
    fem::Vector trueDofs;
    gf.GetTrueDofs(trueDofs);
    return trueDofs * trueDofs;
}
} // namespace

ElectrostaticsSolver::ElectrostaticsSolver() : SerializableObject(className) {}

// Delegates, so an object built from properties starts with the same default flags as any other.
ElectrostaticsSolver::ElectrostaticsSolver(Properties const&) : ElectrostaticsSolver() {}

// The frozen and verbose flags are not written, so they do not survive a save and a load.
void ElectrostaticsSolver::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
}

// Conditions run in list order, and a dof is kept at its first appearance: lists {3, 7} and {7, 9}
// give 3, 7, 9.
fem::Array<int>
handle_constraints(std::vector<std::shared_ptr<ElectrostaticConditionTrait>> const& conditions,
                   GfVariable& potential, ElectrostaticsModel const& model) {
    std::unordered_set<int> fixed;
    std::vector<int> ordered; // first-seen order, so the list does not depend on hashing
    for (auto const& condition : conditions) {
        auto const dofs = condition->setConstraint(potential, model);
        // An empty result means that this condition fixes no dofs, which is not an error.
        if (!dofs) continue;
        for (int k = 0; k < dofs->Size(); ++k)
            if (fixed.insert((*dofs)[k]).second) ordered.push_back((*dofs)[k]);
    }
    fem::Array<int> result(static_cast<int>(ordered.size()));
    for (int k = 0; k < result.Size(); ++k)
        result[k] = ordered[static_cast<std::size_t>(k)];
    return result;
}

// Works in two passes, because the stacked matrix needs its total row count before the first row
// can be written. The first pass collects and checks the parts, the second copies them.
std::optional<MultiPointConstraints>
stack_multi_point_constraints(std::vector<std::shared_ptr<ElectrostaticConditionTrait>> const& conditions,
                              GfVariable& potential, fem::Array<int> const& essential) {
    struct Part {
        MultiPointConstraints constraints;
        std::string_view name;
    };
    std::vector<Part> parts;
    int rows = 0;
    for (auto const& condition : conditions) {
        auto constraints = condition->setMultiValueConstraints(potential);
        if (!constraints || constraints->Height() == 0) continue;
        // The copy below reads one secondary dof and one right-hand side per row, so both sizes
        // must match the height before a part is accepted.
        if (constraints->secondary.Size() != constraints->Height() ||
            constraints->rhs.Size() != constraints->Height())
            throw std::logic_error(
                fmt::format("Condition '{}' gave {} constraint rows with {} secondary dofs and {} "
                            "right-hand-side values; expected one of each per row.",
                            condition->getName(), constraints->Height(), constraints->secondary.Size(),
                            constraints->rhs.Size()));
        rows += constraints->Height();
        parts.push_back({std::move(*constraints), condition->getName()});
    }
    if (parts.empty()) return std::nullopt;

    // Maps each eliminated dof to whoever claimed it. The fixed dofs go in first, so a clash with
    // one of them is reported against "fixed potential".
    std::unordered_map<int, std::string_view> eliminatedBy;
    for (int k = 0; k < essential.Size(); ++k)
        eliminatedBy.emplace(essential[k], "fixed potential");
    // The first part sets the column count that the others must match.
    int const columns = parts.front().constraints.Width();
    MultiPointConstraints stacked(rows, columns);
    // Counts on across the parts: with parts of 2 and 3 rows, the second fills rows 2 to 4.
    int row = 0;
    for (auto& part : parts) {
        MultiPointConstraints& c = part.constraints;
        if (c.Width() != columns)
            throw std::logic_error(fmt::format("Condition '{}' gave constraints on {} dofs, another on {}.",
                                               part.name, c.Width(), columns));
        // Must come before the row reads below, which take a row's columns and values as
        // contiguous arrays.
        c.Finalize();
        for (int i = 0; i < c.Height(); ++i, ++row) {
            int const s = c.secondary[i];
            // A failed emplace leaves the earlier entry in place, so it->second still names the
            // first claimant for the message.
            auto const [it, fresh] = eliminatedBy.emplace(s, part.name);
            if (!fresh)
                throw std::runtime_error(fmt::format(
                    "ElectrostaticsSolver: dof {} is constrained by condition '{}' and by '{}'; a dof can be "
                    "eliminated by one constraint only (separate the regions or interfaces).",
                    s, part.name, it->second));
            int const* cols = c.GetRowColumns(i);
            double const* values = c.GetRowEntries(i);
            for (int k = 0; k < c.RowSize(i); ++k)
                stacked.Set(row, cols[k], values[k]);
            stacked.secondary.Append(s);
            stacked.rhs(row) = c.rhs(i);
        }
        stacked.primary.Append(c.primary);
    }
    return stacked;
}

std::optional<double>
ElectrostaticsSolver::solve(WeakFormManager& manager, fem::FiniteElementSpace& space,
                            GfElectricPotential& potential,
                            std::vector<std::shared_ptr<ElectrostaticConditionTrait>> const& conditions,
                            ElectrostaticsModel const& model) const {
    // Returns before any condition runs, so the potential keeps its values. The empty result
    // differs from 0.0, which would mean a solve without change.
    if (frozen) return std::nullopt;
    WeakFormField& field = manager.getField(0);
    fem::GridFunction& phi = potential.getGridFunction();
    SolverAmg::Settings settings;
    settings.name = "Electrostatics Model";
    settings.relativeTolerance = 1e-8;
    // With no absolute threshold, convergence is judged by the relative tolerance alone.
    settings.absoluteTolerance = 0.0;
    settings.maxIterations = 200;
    settings.convergencePolicy = SolverNonConvergencePolicy::PRINT;
    settings.owner = "ElectrostaticsModel";
    settings.failOnNonConvergence = true;
    settings.verbose = verbose;
    settings.krylov = KrylovMethod::PCG;
    // Declared outside the timed block because its presence decides both the early start of the
    // ranks and which solve overload runs.
    std::optional<MultiPointConstraints> constraints;
    {
        PerformanceTracker const scope("ElectrostaticsModel::constraints");
        fem::Array<int> const essential = handle_constraints(conditions, potential, model);
        constraints = stack_multi_point_constraints(conditions, potential, essential);
    }
    // A large system is solved on MPI ranks (without multi-point constraints): their workers start
    // now and come up while the system is assembled.
    if (!constraints) SolverAmg::startRanksAhead(space.GetTrueVSize(), settings);
    {
        // The residual is formed from the assembled operator rather than from the forms' Newton
        // contributions, so that face terms (discontinuous formulation) take part in it too.
        PerformanceTracker const scope("ElectrostaticsModel::assemble");
        field.assembleAndFinalize();
        // Overwrites the linear form b with b − Aφ. With A = 2, φ = 3 and b = 10 it holds 4, so
        // the correction is 2 and φ becomes 5. Prescribed values must already be in φ here.
        field.getBilinearForm().AddMult(phi, field.getLinearForm(), -1.0);
    }
    double m = 0.0;
    double l = 0.0;
    {
        PerformanceTracker const scope("ElectrostaticsModel::solve");
        fem::Array<int> const essential = handle_constraints(conditions, potential, model);
        GfElectricPotentialResidual correction(space);
        if (constraints)
            SolverAmg::solve(manager, correction, essential, *constraints, settings);
        else
            SolverAmg::solve(manager, correction, essential, settings);
        phi += correction.getGridFunction();
        m = trueSquaredNorm(correction.getGridFunction());
        // Taken after the update, so the change is relative to the new potential: going from 3 to
        // 5 gives m = 4 and l = 25, a ratio of 0.4.
        l = trueSquaredNorm(phi);
    }
    {
        PerformanceTracker const scope("ElectrostaticsModel::clean");
        field.update();
    }
    return Numerics::checkedRelativeChange("ElectrostaticsModel", m, l);
}

} // namespace ostrel::Electromagnetics::Electrostatics
