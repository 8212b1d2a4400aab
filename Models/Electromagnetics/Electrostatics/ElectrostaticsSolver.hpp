#pragma once
// One linear solve of the electrostatics model in update form: with the conditions' prescribed values
// written into φ, the system A and b is assembled, the residual r = b − Aφ formed, A δ = r solved by
// AMG-preconditioned conjugate gradients (δ = 0 on the essential dofs; under the stacked multi-point
// constraints of all conditions when there are any), and φ ← φ + δ. The result is |δ| / |φ|.
// Nothing assembled outlives the call.
#include "Core/Serialization/SerializableObject.hpp"
#include "Core/Serialization/SerializationTrait.hpp"
#include "Numerics/Solvers/MultiPointConstraints.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

class WeakFormManager;
class GfVariable;
namespace fem {
class FiniteElementSpace;
}

namespace ostrel::Electromagnetics::Electrostatics {

class ElectrostaticConditionTrait;
class ElectrostaticsModel;
class GfElectricPotential;

/// The correction of one solve.
class GfElectricPotentialResidual;

class ElectrostaticsSolver : public SerializableObject, public SerializationTrait {
public:
    static constexpr std::string_view className = "electromagnetic.ElectrostaticsSolver";

    ElectrostaticsSolver();
    /// The properties are not read.
    explicit ElectrostaticsSolver(Properties const& properties);

    void load(Properties const&) override {}
    /// "ClassName" only.
    void save(Properties& properties) const override;

    /// A frozen solver does nothing and returns no value.
    void setFrozen(bool on) { frozen = on; }
    bool isFrozen() const { return frozen; }
    /// Lets the Krylov solver print its iterations.
    void setVerbose(bool on) { verbose = on; }
    bool isVerbose() const { return verbose; }

    std::optional<double> solve(WeakFormManager& manager, fem::FiniteElementSpace& space,
                                GfElectricPotential& potential,
                                std::vector<std::shared_ptr<ElectrostaticConditionTrait>> const& conditions,
                                ElectrostaticsModel const& model) const;

private:
    bool frozen = false;
    bool verbose = false;
};

/// Every condition's fixed dofs, each once (setConstraint may write values into the potential).
fem::Array<int>
handle_constraints(std::vector<std::shared_ptr<ElectrostaticConditionTrait>> const& conditions,
                   GfVariable& potential, ElectrostaticsModel const& model);

/// The rows of every condition's multi-point constraints stacked into one set, in list order; none when
/// no condition gives a row. A secondary dof named twice (two conditions eliminating the same dof, or a
/// secondary dof that is also fixed) is refused with the dof and the conditions' names.
std::optional<MultiPointConstraints>
stack_multi_point_constraints(std::vector<std::shared_ptr<ElectrostaticConditionTrait>> const& conditions,
                              GfVariable& potential, fem::Array<int> const& essential);

} // namespace ostrel::Electromagnetics::Electrostatics
