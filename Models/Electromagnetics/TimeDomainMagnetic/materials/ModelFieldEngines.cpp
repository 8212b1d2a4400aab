#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ModelFieldEngines.hpp"

#include "Core/Coefficients/ReentrantEngine.hpp"

#include <stdexcept>
#include <string>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

namespace {
class HalfDotProduct : public ostrel::ScalarEngine<HalfDotProduct> {
public:
    HalfDotProduct(std::shared_ptr<fem::VectorCoefficient const> a,
                   std::shared_ptr<fem::VectorCoefficient const> b)
        : a(std::move(a)), b(std::move(b)) {
        for (auto const* operand : {this->a.get(), this->b.get()}) {
            if (!operand) throw std::invalid_argument("CffComposite: child coefficient is null.");
            ostrel::require_reentrant(*operand, "CffComposite");
        }
    }
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double x[3] = {0.0, 0.0, 0.0}, y[3] = {0.0, 0.0, 0.0};
        fem::Vector vx(x, 3), vy(y, 3);
        const_cast<fem::VectorCoefficient&>(*a).Eval(vx, T, ip);
        const_cast<fem::VectorCoefficient&>(*b).Eval(vy, T, ip);
        return 0.5 * (x[0] * y[0] + x[1] * y[1] + x[2] * y[2]);
    }

private:
    std::shared_ptr<fem::VectorCoefficient const> a;
    std::shared_ptr<fem::VectorCoefficient const> b;
};

[[noreturn]] void not_available(char const* what) {
    throw std::runtime_error(std::string("TimeDomainMagnetic materials: the model's ") + what +
                             " is not available in this build.");
}
} // namespace

std::shared_ptr<TimeDomainMagneticModel const> find_transient_magnetic_model(char const*) {
    not_available("lookup");
}
std::shared_ptr<fem::VectorCoefficient const> flux_density_engine(TimeDomainMagneticModel const&) {
    not_available("flux density");
}
std::shared_ptr<fem::VectorCoefficient const> magnetic_field_engine(TimeDomainMagneticModel const&) {
    not_available("magnetic field");
}
std::shared_ptr<fem::VectorCoefficient const> magnetic_field_old_engine(TimeDomainMagneticModel const&) {
    not_available("previous magnetic field");
}
std::shared_ptr<fem::VectorCoefficient const>
scalar_potential_gradient_engine(TimeDomainMagneticModel const&) {
    not_available("scalar potential");
}
std::shared_ptr<fem::VectorCoefficient const> remanent_magnetization_engine(TimeDomainMagneticModel const&) {
    not_available("remanent magnetisation");
}
std::shared_ptr<fem::Coefficient const> eddy_current_suppression_engine(TimeDomainMagneticModel const&) {
    not_available("eddy-current suppression flag");
}

std::shared_ptr<fem::Coefficient const> half_dot_product(std::shared_ptr<fem::VectorCoefficient const> H,
                                                         std::shared_ptr<fem::VectorCoefficient const> B) {
    return std::make_shared<HalfDotProduct const>(std::move(H), std::move(B));
}

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
