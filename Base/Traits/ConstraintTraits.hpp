#pragma once
// What materials and conditions contribute to a model's system besides their data:
//   RegisterWeakFormTraitBase<Manager, Model>: they add their forms to the model's weak-form manager;
//   ConstraintsTrait (ConstraintsComplexTrait for complex fields): a condition that prescribes values
//     writes them into the field and names the dofs it fixed;
//   handle_constraints: the union of those dofs over a model's conditions, in ascending order;
//   ProjectionCache: the elimination of the dofs the conditions tie together, built once for a set
//     of conditions on a space and rebuilt when either changes.
#include "Core/Weakforms/ConstraintProjection.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/general/array.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace ostrel {

template <class Manager, class Model>
class RegisterWeakFormTraitBase {
public:
    virtual ~RegisterWeakFormTraitBase() = default;
    virtual void registerWeakForms(Manager& manager, Model const& model) const = 0;
};

class ConstraintsTrait {
public:
    virtual ~ConstraintsTrait() = default;
    /// Writes the prescribed values into the variable and returns the dofs it fixed; none when the
    /// object fixes nothing.
    virtual std::optional<fem::Array<int>> setConstraint(GfVariable& variable) const = 0;
};

/// As ConstraintsTrait, for the conditions of a complex (time-harmonic) field: the values go into both
/// parts of the variable.
class ConstraintsComplexTrait {
public:
    virtual ~ConstraintsComplexTrait() = default;
    virtual std::optional<fem::Array<int>> setConstraint(GfVariableComplex& variable) const = 0;
};

/// As ConstraintsTrait, for conditions that read their model while they fix values.
template <class Model>
class ConstraintsTraitWithModel {
public:
    virtual ~ConstraintsTraitWithModel() = default;
    virtual std::optional<fem::Array<int>> setConstraint(GfVariable& variable, Model const& model) const = 0;
};

/// As handle_constraints below, for conditions whose setConstraint takes the model.
template <class Condition, class Model>
fem::Array<int> handle_constraints(std::vector<std::shared_ptr<Condition>> const& conditions,
                                   GfVariable& variable, Model const& model) {
    std::set<int> dofs;
    for (auto const& condition : conditions) {
        if (!condition) continue;
        if (auto fixed = condition->setConstraint(variable, model))
            for (int k = 0; k < fixed->Size(); ++k)
                dofs.insert((*fixed)[k]);
    }
    fem::Array<int> result(static_cast<int>(dofs.size()));
    int k = 0;
    for (int dof : dofs)
        result[k++] = dof;
    return result;
}

/// Every condition writes its values (in list order: a dof fixed twice keeps the later value); the
/// result lists each fixed dof once, ascending.
template <class Condition, class Variable>
fem::Array<int> handle_constraints(std::vector<std::shared_ptr<Condition>> const& conditions,
                                   Variable& variable) {
    std::set<int> dofs;
    for (auto const& condition : conditions) {
        if (!condition) continue;
        if (auto fixed = condition->setConstraint(variable))
            for (int k = 0; k < fixed->Size(); ++k)
                dofs.insert((*fixed)[k]);
    }
    fem::Array<int> result(static_cast<int>(dofs.size()));
    int k = 0;
    for (int dof : dofs)
        result[k++] = dof;
    return result;
}

/// Holds at most one projection together with what it was built from: the conditions (by identity, in
/// order) and the space (by identity and update sequence). A request for other conditions or a changed
/// space builds anew; a request whose conditions tie nothing holds nothing.
/// Pairs that each state one tie slave = c·master (scalar spaces), with chains and repeated ties merged:
/// every tied dof ends as a slave of the smallest dof of its group, with the product of the coefficients
/// along the way. Ties that contradict each other (one dof tied with two different factors) are refused
/// with std::runtime_error naming the dofs.
std::vector<DofPair> resolve_tie_chains(std::vector<DofPair> const& pairs);

class ProjectionCache {
public:
    template <class Condition>
    std::shared_ptr<ConstraintProjection>
    getOrBuild(std::vector<std::shared_ptr<Condition>> const& conditions,
               fem::FiniteElementSpace const& space) {
        return getOrBuild(conditions, space, [](std::vector<DofPair> pairs) { return pairs; });
    }

    /// As getOrBuild, with `prepare` applied to the concatenated pairs before the projection is built
    /// (resolve_tie_chains for spaces of equality ties).
    template <class Condition, class Prepare>
    std::shared_ptr<ConstraintProjection>
    getOrBuild(std::vector<std::shared_ptr<Condition>> const& conditions,
               fem::FiniteElementSpace const& space, Prepare&& prepare) {
        Key key{{}, &space, space.GetSequence()};
        key.conditions.reserve(conditions.size());
        for (auto const& condition : conditions)
            key.conditions.push_back(condition.get());
        if (projection && key == builtFor) return projection;
        std::vector<DofPair> pairs;
        for (auto const& condition : conditions) {
            if (!condition) continue;
            auto own = condition->dofPairs(space);
            pairs.insert(pairs.end(), own.begin(), own.end());
        }
        projection.reset();
        if (pairs.empty()) return nullptr;
        projection = std::make_shared<ConstraintProjection>(prepare(std::move(pairs)), space);
        builtFor = std::move(key);
        return projection;
    }

    /// Assigning an empty pointer drops the held projection.
    ProjectionCache& operator=(std::nullptr_t) {
        projection.reset();
        return *this;
    }
    bool holds() const { return projection != nullptr; }

private:
    struct Key {
        std::vector<void const*> conditions;
        fem::FiniteElementSpace const* space = nullptr;
        long sequence = 0;
        bool operator==(Key const&) const = default;
    };
    std::shared_ptr<ConstraintProjection> projection;
    Key builtFor;
};

} // namespace ostrel
