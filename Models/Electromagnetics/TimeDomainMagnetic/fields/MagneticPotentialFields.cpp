/*
 * Turns the model's solution fields into coefficients that are evaluated point by point. The
 * engines of Ω, A and A_old bind to the model's grid function in their constructor, and a
 * potential that the model lacks is refused there. T is looked up once, when its engine is built,
 * whereas ∇×T and the loop cochain ask the model again at every evaluation and so follow a
 * variable that appears later. ∂A/∂t combines the engines of A and A_old with a factor fixed at
 * construction. Each getEngine() call builds a new engine from the stored model reference.
 */
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/MagneticPotentialFields.hpp"

#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Simulation.hpp"
#include "Models/Electromagnetics/Common/VarEddyCurrentSuppression.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/ModelAccess.hpp"

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

namespace access = model_access;

namespace {
/// Whether the mesh holds a tensor-product element (hexahedron, prism, quadrilateral).
bool hasTensorElements(fem::Mesh const& mesh) {
    // The test lists the simplices, so every other geometry counts as tensor-product, pyramids
    // included. One such element is enough and ends the scan; a mesh without elements gives false.
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::Geometry::Type const g = mesh.GetElementGeometry(e);
        if (g != fem::Geometry::TETRAHEDRON && g != fem::Geometry::TRIANGLE && g != fem::Geometry::SEGMENT)
            return true;
    }
    return false;
}
} // namespace

// ---- Ω ---------------------------------------------------------------------------------------------------

CffMagneticScalarPotential::CffEngine::CffEngine(TimeDomainMagneticModel const& model)
    : ostrel::FastGridFunctionCoefficient(&access::require(access::scalarPotential(model),
                                                           "CffMagneticScalarPotential::CffEngine",
                                                           "the magnetic scalar potential", model)) {}

std::shared_ptr<fem::Coefficient const> CffMagneticScalarPotential::getEngine() const {
    return std::make_shared<CffEngine const>(model.get(getName()));
}

// ---- A, A_old, ∂A/∂t -------------------------------------------------------------------------------------

CffMagneticVectorPotential::CffEngine::CffEngine(TimeDomainMagneticModel const& model)
    : ostrel::FastVectorGridFunctionCoefficient(&access::require(access::vectorPotential(model),
                                                                 "CffMagneticVectorPotential::CffEngine",
                                                                 "the magnetic vector potential", model)),
      order(GetGridFunction()->FESpace()->GetMaxElementOrder()) {}

std::shared_ptr<fem::VectorCoefficient const> CffMagneticVectorPotential::getEngine() const {
    return std::make_shared<CffEngine const>(model.get(getName()));
}

CffMagneticVectorPotentialOld::CffEngine::CffEngine(TimeDomainMagneticModel const& model)
    : ostrel::FastVectorGridFunctionCoefficient(
          &access::require(access::vectorPotentialOld(model), "CffMagneticVectorPotentialOld::CffEngine",
                           "the previous step's magnetic vector potential", model)) {}

// Needs both A and A_old, so building it fails if either is missing. The factor is read from the
// runner here and not again: after a change of the step size, a new engine is needed.
CffMagneticVectorPotentialTimeDerivative::CffEngine::CffEngine(TimeDomainMagneticModel const& model)
    : VectorEngine(3), potential(model), previous(model), factor(0.0) {
    Simulation const* const simulation = Simulation::currentOrNull();
    // Without a simulation, or with a runner that is not an UnsteadyRunner, the cast leaves null
    // and the factor stays 0, which makes the derivative zero everywhere. A step of 0.01 s gives a
    // factor of 100.
    auto const* runner = simulation ? dynamic_cast<UnsteadyRunner const*>(simulation->getRunner()) : nullptr;
    if (runner) factor = 1.0 / runner->getTimeStepSize();
}

void CffMagneticVectorPotentialTimeDerivative::CffEngine::evaluate(fem::Vector& V,
                                                                   fem::ElementTransformation& T,
                                                                   fem::IntegrationPoint const& ip) const {
    V.SetSize(3);
    // V first receives A and is then overwritten with the result, so only A_old needs a buffer of
    // its own. The casts are needed because Eval is not a const method while evaluate() is. With a
    // factor of 100, a component that went from 0.010 to 0.012 yields 0.2.
    const_cast<CffMagneticVectorPotential::CffEngine&>(potential).Eval(V, T, ip);
    FixedVector old;
    const_cast<CffMagneticVectorPotentialOld::CffEngine&>(previous).Eval(old, T, ip);
    for (int i = 0; i < 3; ++i)
        V(i) = (V(i) - old(i)) * factor;
}

// ---- T, ∇×T, loop cochain --------------------------------------------------------------------------------

CffCurrentVectorPotential::CffEngine::CffEngine(TimeDomainMagneticModel const& model)
    : VectorEngine(3), order(1) {
    // A model without T is accepted here, unlike one without A: the pointer stays null, evaluate()
    // returns zero and the order stays 1. A T created after this point is not picked up by this
    // engine.
    if (fem::GridFunction const* T = access::currentVectorPotential(model)) {
        potential = std::make_unique<ostrel::FastVectorGridFunctionCoefficient>(T);
        order = T->FESpace()->GetMaxElementOrder();
    }
}

void CffCurrentVectorPotential::CffEngine::evaluate(fem::Vector& V, fem::ElementTransformation& T,
                                                    fem::IntegrationPoint const& ip) const {
    // The size is set before either branch, because assigning 0.0 fills the existing entries and
    // does not resize V.
    V.SetSize(3);
    if (potential)
        potential->Eval(V, T, ip);
    else
        V = 0.0;
}

std::shared_ptr<fem::VectorCoefficient const> CffCurrentVectorPotential::getEngine() const {
    return std::make_shared<CffEngine const>(model.get(getName()));
}

CffCurlCurrentVectorPotential::CffEngine::CffEngine(TimeDomainMagneticModel const& model)
    : VectorEngine(3), model(model) {
    // T lives on an order-1 space; a T made later has the same order.
    fem::GridFunction const* T = access::currentVectorPotential(model);
    // The order is fixed here although T is looked up later, hence the fallback to 1 when T does
    // not exist yet. With p = 1, a purely tetrahedral mesh gives 0, and a single hexahedron in it
    // raises the order to 1 for the whole mesh.
    int const p = T ? T->FESpace()->GetMaxElementOrder() : 1;
    order = hasTensorElements(access::mesh(model)) ? p : p - 1;
}

void CffCurlCurrentVectorPotential::CffEngine::evaluate(fem::Vector& V, fem::ElementTransformation& T,
                                                        fem::IntegrationPoint const& ip) const {
    V.SetSize(3);
    // Asked anew at each point, so an engine built before T exists starts to return its curl once
    // the model holds it.
    fem::GridFunction const* potential = access::currentVectorPotential(model);
    if (!potential) {
        V = 0.0;
        return;
    }
    // The curl call below takes no integration point, so the transformation has to carry it.
    // Without this line the curl would be taken at whatever point T was last set to.
    T.SetIntPoint(&ip);
    ostrel::FastFieldEvaluation::curl_or_mfem(*potential, T, V);
}

std::shared_ptr<fem::VectorCoefficient const> CffCurlCurrentVectorPotential::getEngine() const {
    return std::make_shared<CffEngine const>(model.get(getName()));
}

void CffLoopCochain::CffEngine::evaluate(fem::Vector& V, fem::ElementTransformation& T,
                                         fem::IntegrationPoint const& ip) const {
    V.SetSize(3);
    // Only the first loop's field is read, and a model without loops gives zero instead of an
    // error.
    fem::GridFunction const* loop = access::firstLoopField(model);
    if (!loop) {
        V = 0.0;
        return;
    }
    T.SetIntPoint(&ip);
    // When the fast evaluation returns false, MFEM's own GetVectorValue computes the value at the
    // same point.
    if (!ostrel::FastFieldEvaluation::value(*loop, T, ip, V)) loop->GetVectorValue(T, ip, V);
}

std::shared_ptr<fem::VectorCoefficient const> CffLoopCochain::getEngine() const {
    return std::make_shared<CffEngine const>(model.get(getName()));
}

// ---- eddy-current suppression flag -----------------------------------------------------------------------

CffEddyCurrentSuppressionFlag::CffEngine::CffEngine(TimeDomainMagneticModel const& model)
    : values(MeshFieldManager::get<Common::VarEddyCurrentSuppression>(&access::mesh(model)).gridFunction) {}

double CffEddyCurrentSuppressionFlag::CffEngine::evaluate(fem::ElementTransformation& T,
                                                          fem::IntegrationPoint const&) const {
    // The element number indexes the values directly, one per element. The kind is checked as well
    // as the range, since a boundary transformation numbers boundary elements: its number 7 would
    // pass the range check and read the flag of an unrelated volume element 7. With 100 values, 0
    // to 99 are accepted.
    if (T.ElementType != fem::ElementTransformation::ELEMENT || T.ElementNo < 0 ||
        T.ElementNo >= values->Size())
        throw std::out_of_range(
            fmt::format("CffEddyCurrentSuppressionFlag: element {} (kind {}) has no value; "
                        "expected a volume element of the model's mesh (0 to {}).",
                        T.ElementNo, T.ElementType, values->Size() - 1));
    return (*values)(T.ElementNo);
}

std::shared_ptr<fem::Coefficient const> CffEddyCurrentSuppressionFlag::getEngine() const {
    return std::make_shared<CffEngine const>(model.get(getName()));
}

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
