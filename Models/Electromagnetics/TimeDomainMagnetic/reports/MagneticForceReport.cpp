#include "Models/Electromagnetics/TimeDomainMagnetic/reports/MagneticForceReport.hpp"

#include "Base/Types/FixedMatrix.hpp"
#include "Base/Types/FixedVector.hpp"
#include "Core/Analysis/IntegralEvaluation.hpp"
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
    Serialization::registerClass<MagneticForceReport>("MagneticForceReport");

/// f = −T ∇φ at a point.
class CffForceContribution {
public:
    class CffEngine : public ostrel::VectorEngine<CffEngine> {
    public:
        CffEngine(std::shared_ptr<fem::MatrixCoefficient const> stress,
                  std::shared_ptr<BodyHatFunction::CffGrad::CffEngine const> grad)
            : VectorEngine(3), stress(std::move(stress)), grad(std::move(grad)) {}

        void evaluate(fem::Vector& f, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
            FixedMatrix tensor;
            const_cast<fem::MatrixCoefficient&>(*stress).Eval(tensor, T, ip);
            FixedVector g;
            const_cast<BodyHatFunction::CffGrad::CffEngine&>(*grad).Eval(g, T, ip);
            f.SetSize(3);
            for (int i = 0; i < 3; ++i)
                f(i) = -(tensor(i, 0) * g(0) + tensor(i, 1) * g(1) + tensor(i, 2) * g(2));
        }

    private:
        std::shared_ptr<fem::MatrixCoefficient const> stress;
        std::shared_ptr<BodyHatFunction::CffGrad::CffEngine const> grad;
    };
};
} // namespace

MagneticForceReport::MagneticForceReport(std::string name, Marker const& marker)
    : SerializableObject("MagneticForceReport"), marker(marker), name(std::move(name)) {}

MagneticForceReport::MagneticForceReport(Properties const& properties)
    : SerializableObject("MagneticForceReport", properties), marker(Where::Volume, false) {
    properties.load(marker, "Marker");
    properties.load(name, "Name");
}

MagneticForceReport::~MagneticForceReport() = default;

void MagneticForceReport::load(Properties const& /*properties*/) {}

void MagneticForceReport::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
    properties.save("Marker", marker);
}

Value MagneticForceReport::integrate(Mesh const& mesh, Marker const& body,
                                     std::vector<BodyHatFunction::MatchingInterface> const& interfaces,
                                     StressFactory const& makeStress, int orderIncrement) {
    BodyHatFunction const hat(body, mesh, interfaces);
    auto const factory = [&]() -> std::shared_ptr<fem::VectorCoefficient const> {
        return std::make_shared<CffForceContribution::CffEngine const>(makeStress(), hat.getGrad());
    };
    return volume_integral<FixedVector>(*mesh.getParMesh(), body, factory, orderIncrement, true, false);
}

Value MagneticForceReport::evaluate() const {
    using ostrel::Electromagnetics::TimeDomainMagnetic::CffElectromechanicalStressTensor;
    using ostrel::Electromagnetics::TimeDomainMagnetic::TimeDomainMagneticModel;
    auto const subject = ostrel::Electromagnetics::TimeDomainMagnetic::reportSubject(getClassName());
    auto const& model = subject.model;
    // A body behind a sliding interface is reached through the interface, as in the torque report.
    return integrate(
        subject.mesh, marker, ostrel::Electromagnetics::TimeDomainMagnetic::matchingInterfaces(*model),
        [&model] { return std::make_shared<CffElectromechanicalStressTensor::CffEngine const>(*model); },
        2 * model->getOrder());
}
