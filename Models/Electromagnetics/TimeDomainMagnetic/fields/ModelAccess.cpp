/*
 * Gives the output engines plain access to the transient magnetic model: its potentials as grid
 * function pointers, its first loop basis and its mesh. An output field keeps the model through a
 * weak reference and calls get when it needs the model. The lookups return null for a potential
 * the model lacks, and require turns such a null into an error naming the engine and the
 * formulation. No potential is copied here, so a returned pointer is good only while the model
 * keeps that variable.
 */
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/ModelAccess.hpp"

#include "Core/Mesh/Mesh.hpp"
#include "Core/Simulation.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/MagneticFieldsCommon.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

// weak_from_this is empty unless a shared pointer already owns the model, so a model on the stack
// or still inside its own constructor is refused here rather than at the first get.
ModelReference::ModelReference(TimeDomainMagneticModel const& model) : model(model.weak_from_this()) {
    // The parameter hides the member of the same name, hence this->.
    if (this->model.expired())
        throw std::invalid_argument("ModelReference: the transient magnetic model of an output field must be "
                                    "held by a shared pointer.");
}

TimeDomainMagneticModel const& ModelReference::get(std::string_view field) const {
    // The caller's output field holds no strong reference: the model outlives this call only as long as
    // its owners keep it, as for every engine built from it.
    std::shared_ptr<TimeDomainMagneticModel const> const held = model.lock();
    if (!held)
        throw std::runtime_error(
            fmt::format("\"{}\": the transient magnetic model this output field was made "
                        "for no longer exists; take the field from a live model.",
                        field));
    return *held;
}

namespace model_access {

namespace {
template <class Variable>
fem::GridFunction const* gridFunctionOf(Variable const* variable) {
    // The null test must come first: calling getGridFunction through a null variable would be
    // undefined behaviour.
    return variable ? &variable->getGridFunction() : nullptr;
}
} // namespace

bool isVectorPotentialFormulation(TimeDomainMagneticModel const& model) {
    return model.getFormulation() == Formulation::A;
}

fem::GridFunction const* vectorPotential(TimeDomainMagneticModel const& model) {
    return gridFunctionOf(model.findMagneticVectorPotential());
}
fem::GridFunction const* vectorPotentialOld(TimeDomainMagneticModel const& model) {
    return gridFunctionOf(model.findMagneticVectorPotentialOld());
}
fem::GridFunction const* scalarPotential(TimeDomainMagneticModel const& model) {
    return gridFunctionOf(model.findMagneticScalarPotential());
}
fem::GridFunction const* scalarPotentialOld(TimeDomainMagneticModel const& model) {
    return gridFunctionOf(model.getMagneticScalarPotentialOld());
}
fem::GridFunction const* currentVectorPotential(TimeDomainMagneticModel const& model) {
    return gridFunctionOf(model.getCurrentVectorPotential());
}
fem::GridFunction const* currentVectorPotentialOld(TimeDomainMagneticModel const& model) {
    return gridFunctionOf(model.getCurrentVectorPotentialOld());
}

fem::GridFunction const* firstLoopField(TimeDomainMagneticModel const& model) {
    auto const& loops = model.getLoopDofs();
    // front() on an empty container is undefined, hence the test before it.
    return loops.empty() ? nullptr : loops.front().basis.get();
}

// A missing potential becomes fatal here. The text adds "not initialised" when the model has no
// weak form manager, which tells a model used too early from one in the wrong formulation.
fem::GridFunction const& require(fem::GridFunction const* field, std::string_view engine,
                                 std::string_view what, TimeDomainMagneticModel const& model) {
    if (field) return *field;
    throw std::runtime_error(
        fmt::format("{}: needs {}, which the model does not hold (formulation {}{}).", engine, what,
                    model.getFormulation() == Formulation::A ? "Electric (A)" : "Magnetic (T-Ω)",
                    model.hasWeakFormManager() ? "" : ", not initialised"));
}

fem::Mesh& mesh(TimeDomainMagneticModel const& model) {
    // The casts give both branches one common pointer type, which the conditional operator needs.
    fem::FiniteElementSpace const* const space =
        model.getFormulation() == Formulation::A
            ? static_cast<fem::FiniteElementSpace const*>(model.getFeSpacePointer().get())
            : static_cast<fem::FiniteElementSpace const*>(model.getOmegaFeSpacePointer().get());
    if (space && space->GetMesh()) return *space->GetMesh();
    // Without a space that has a mesh, the current simulation's parallel mesh is used, provided
    // each link of that chain exists.
    Simulation* const simulation = Simulation::currentOrNull();
    if (simulation && simulation->getMesh() && simulation->getMesh()->getParMesh())
        return *simulation->getMesh()->getParMesh();
    throw std::runtime_error("TimeDomainMagneticModel: there is no mesh to evaluate the model's fields on.");
}

} // namespace model_access
} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
