#include "Models/Electromagnetics/TimeDomainMagnetic/reports/MagneticTorqueReport.hpp"

#include "Base/Types/FixedMatrix.hpp"
#include "Base/Types/FixedVector.hpp"
#include "Core/Analysis/IntegralEvaluation.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/MagneticPowerFields.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/reports/MagneticInterfaces.hpp"

namespace {
[[maybe_unused]] bool const registered =
    Serialization::registerClass<MagneticTorqueReport>("MagneticTorqueReport");

/// −x × (T ∇φ) at a point: the moment about the origin of the force density.
class CffTorqueContribution {
public:
    class CffEngine : public ostrel::VectorEngine<CffEngine> {
    public:
        CffEngine(std::shared_ptr<fem::MatrixCoefficient const> stress,
                  std::shared_ptr<BodyHatFunction::CffGrad::CffEngine const> grad)
            : VectorEngine(3), stress(std::move(stress)), grad(std::move(grad)) {}

        void evaluate(fem::Vector& tau, fem::ElementTransformation& T,
                      fem::IntegrationPoint const& ip) const {
            FixedMatrix tensor;
            const_cast<fem::MatrixCoefficient&>(*stress).Eval(tensor, T, ip);
            FixedVector g;
            const_cast<BodyHatFunction::CffGrad::CffEngine&>(*grad).Eval(g, T, ip);
            double y[3];
            for (int i = 0; i < 3; ++i)
                y[i] = tensor(i, 0) * g(0) + tensor(i, 1) * g(1) + tensor(i, 2) * g(2);
            FixedVector x;
            position.evaluate(x, T, ip);
            tau.SetSize(3);
            tau(0) = -(x(1) * y[2] - x(2) * y[1]);
            tau(1) = -(x(2) * y[0] - x(0) * y[2]);
            tau(2) = -(x(0) * y[1] - x(1) * y[0]);
        }

    private:
        std::shared_ptr<fem::MatrixCoefficient const> stress;
        std::shared_ptr<BodyHatFunction::CffGrad::CffEngine const> grad;
        CffPosition::CffEngine position;
    };
};
} // namespace

MagneticTorqueReport::MagneticTorqueReport(std::string name, Marker const& marker)
    : SerializableObject("MagneticTorqueReport"), marker(marker), name(std::move(name)) {}

MagneticTorqueReport::MagneticTorqueReport(Properties const& properties)
    : SerializableObject("MagneticTorqueReport", properties), marker(Where::Volume, false) {
    properties.load(marker, "Marker");
    properties.load(name, "Name");
}

MagneticTorqueReport::~MagneticTorqueReport() = default;

void MagneticTorqueReport::load(Properties const& /*properties*/) {}

void MagneticTorqueReport::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
    properties.save("Marker", marker);
}

Value MagneticTorqueReport::integrate(Mesh const& mesh, Marker const& body,
                                      std::vector<BodyHatFunction::MatchingInterface> const& interfaces,
                                      StressFactory const& makeStress, int orderIncrement) {
    BodyHatFunction const hat(body, mesh, interfaces);
    auto const factory = [&]() -> std::shared_ptr<fem::VectorCoefficient const> {
        return std::make_shared<CffTorqueContribution::CffEngine const>(makeStress(), hat.getGrad());
    };
    return volume_integral<FixedVector>(*mesh.getParMesh(), body, factory, orderIncrement, true, false);
}

Value MagneticTorqueReport::evaluate() const {
    using ostrel::Electromagnetics::TimeDomainMagnetic::CffElectromechanicalStressTensor;
    using ostrel::Electromagnetics::TimeDomainMagnetic::TimeDomainMagneticModel;
    auto const subject = ostrel::Electromagnetics::TimeDomainMagnetic::reportSubject(getClassName());
    auto const& model = subject.model;
    return integrate(
        subject.mesh, marker, ostrel::Electromagnetics::TimeDomainMagnetic::matchingInterfaces(*model),
        [&model] { return std::make_shared<CffElectromechanicalStressTensor::CffEngine const>(*model); },
        2 * model->getOrder() + 1);
}
