/*
 * Turns the stress of a solved magnetic field into the total force or torque on a body by
 * integrating it against the gradient of the body's hat function. evaluateStressLoad is the route
 * for a running simulation: it takes mesh and model from reportSubject, gathers the interfaces and
 * passes them with a stress factory to integrateStressLoad. That function builds the hat function
 * once and integrates a CffStressLoad engine over the mesh. It needs no simulation of its own, so
 * a caller with another mesh or stress can start there.
 */
#include "Models/Electromagnetics/TimeDomainMagnetic/reports/MagneticInterfaces.hpp"

#include "Base/Types/FixedMatrix.hpp"
#include "Base/Types/FixedVector.hpp"
#include "Core/Analysis/IntegralEvaluation.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MatchingInterfaceCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/MagneticPowerFields.hpp"

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

namespace {
/// −T ∇φ at a point, or its moment about the origin −x × (T ∇φ).
class CffStressLoad : public ostrel::VectorEngine<CffStressLoad> {
public:
    CffStressLoad(std::shared_ptr<fem::MatrixCoefficient const> stress,
                  std::shared_ptr<BodyHatFunction::CffGrad::CffEngine const> grad, StressLoad load)
        : VectorEngine(3), stress(std::move(stress)), grad(std::move(grad)), load(load) {}

    void evaluate(fem::Vector& f, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        FixedMatrix tensor;
        // The engines are held as pointers to const, so the cast is what lets Eval be called on
        // them here.
        const_cast<fem::MatrixCoefficient&>(*stress).Eval(tensor, T, ip);
        FixedVector g;
        const_cast<BodyHatFunction::CffGrad::CffEngine&>(*grad).Eval(g, T, ip);
        double y[3];
        // The gradient is contracted with the columns of each row, so the order of indices matters
        // for an unsymmetric tensor. With ∇φ = (−1, 0, 0), y is minus the first column of T and
        // the force is that column itself.
        for (int i = 0; i < 3; ++i)
            y[i] = tensor(i, 0) * g(0) + tensor(i, 1) * g(1) + tensor(i, 2) * g(2);
        f.SetSize(3);
        if (load == StressLoad::Force) {
            for (int i = 0; i < 3; ++i)
                f(i) = -y[i];
            return;
        }
        FixedVector x;
        position.evaluate(x, T, ip);
        // With x = (0.5, 0.5, 0.375) and y = (0, 0, p) the force would be (0, 0, −p), and these
        // lines give its moment (−0.5p, 0.5p, 0).
        f(0) = -(x(1) * y[2] - x(2) * y[1]);
        f(1) = -(x(2) * y[0] - x(0) * y[2]);
        f(2) = -(x(0) * y[1] - x(1) * y[0]);
    }

private:
    std::shared_ptr<fem::MatrixCoefficient const> stress;
    std::shared_ptr<BodyHatFunction::CffGrad::CffEngine const> grad;
    StressLoad load;
    // Read only for StressLoad::Torque; the force does not depend on where the origin lies.
    CffPosition::CffEngine position;
};
} // namespace

std::vector<BodyHatFunction::MatchingInterface> matchingInterfaces(TimeDomainMagneticModel const& model) {
    std::vector<BodyHatFunction::MatchingInterface> interfaces;
    // Conditions of other kinds fail the cast and are skipped, so a model without matching
    // interfaces gives an empty list.
    for (auto const& condition : model.getConditions())
        if (auto const* matching = dynamic_cast<MatchingInterfaceCondition const*>(condition.get()))
            interfaces.push_back({matching->getMarker(), matching->getMarker1(), matching->getTransform()});
    return interfaces;
}

ReportSubject reportSubject(std::string_view report) {
    Simulation* const simulation = Simulation::currentOrNull();
    // A missing simulation, domain, mesh or parallel mesh all end in the one error below, which
    // comes before the model is looked up.
    Mesh const* const mesh =
        simulation && simulation->getDomain() ? simulation->getDomain()->getMesh() : nullptr;
    if (!mesh || !mesh->getParMesh())
        throw std::runtime_error(std::string(report) +
                                 ": there is no simulation mesh to evaluate the report on.");
    // The mesh is returned by reference, so the result must not outlive it; the model is kept
    // alive by its shared pointer.
    return {*mesh, simulation->getModelManager()->has<TimeDomainMagneticModel>(true)};
}

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

Value integrateStressLoad(Mesh const& mesh, Marker const& body,
                          std::vector<BodyHatFunction::MatchingInterface> const& interfaces,
                          StressFactory const& makeStress, int orderIncrement, StressLoad load) {
    BodyHatFunction const hat(body, mesh, interfaces);
    // Each call makes a new stress engine, while the hat function is shared. The lambda holds
    // references to locals and arguments, so it is valid only during this call.
    auto const factory = [&]() -> std::shared_ptr<fem::VectorCoefficient const> {
        return std::make_shared<CffStressLoad const>(makeStress(), hat.getGrad(), load);
    };
    return volume_integral<FixedVector>(*mesh.getParMesh(), body, factory, orderIncrement, true, false);
}

Value evaluateStressLoad(std::string_view report, Marker const& body, StressLoad load, int extraOrder) {
    auto const subject = reportSubject(report);
    auto const& model = subject.model;
    // Comes before the stress is built, because the stress is evaluated from the model's solution.
    model->requireSolution();
    // A body behind a sliding interface is reached through the interface.
    return integrateStressLoad(
        subject.mesh, body, matchingInterfaces(*model),
        [&model] { return std::make_shared<CffElectromechanicalStressTensor::CffEngine const>(*model); },
        2 * model->getOrder() + extraOrder, load);
}

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
