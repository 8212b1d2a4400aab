/*
 * Wraps a conductivity coefficient so that its value is checked at each evaluation. The factory
 * looks up the temperature coefficient for the method and stores it beside the law. An accepted
 * value passes through unchanged; a refused one makes evaluate gather the temperature and the
 * point for the exception text.
 */
#include "Models/Electromagnetics/Common/CheckedConductivity.hpp"

#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Models/CouplingRegistry.hpp"
#include "Fem/fem/eltrans.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace ostrel::Electromagnetics {

namespace {
class CffCheckedConductivityLaw : public ostrel::ScalarEngine<CffCheckedConductivityLaw> {
public:
    CffCheckedConductivityLaw(std::shared_ptr<fem::Coefficient const> law,
                              std::shared_ptr<fem::Coefficient const> temperature, std::string method)
        : law(std::move(law)), temperature(std::move(temperature)), method(std::move(method)) {}

    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        // The library evaluates through non-const references; engines do not change when evaluated.
        double const sigma = const_cast<fem::Coefficient&>(*law).Eval(T, ip);
        // The sign test alone would let +infinity through; zero is accepted.
        if (std::isfinite(sigma) && sigma >= 0.0) return sigma;
        // Read only on the failing path; without a temperature coefficient the message shows NaN.
        double const u = temperature ? const_cast<fem::Coefficient&>(*temperature).Eval(T, ip) : std::nan("");
        double point[3] = {0.0, 0.0, 0.0};
        // x is a view of point, so the coordinates Transform writes are read back from the array.
        fem::Vector x(point, 3);
        T.Transform(ip, x);
        throw std::runtime_error(
            fmt::format("{}: the conductivity is {} S/m at the temperature {} K (at ({:.6g}, "
                        "{:.6g}, {:.6g})); it must be a finite number >= 0. Limit the law "
                        "to the temperatures the simulation reaches.",
                        method, sigma, u, point[0], point[1], point[2]));
    }

private:
    std::shared_ptr<fem::Coefficient const> law, temperature;
    std::string method;
};
} // namespace

std::shared_ptr<fem::Coefficient const> checked_conductivity_law(std::shared_ptr<fem::Coefficient const> law,
                                                                 std::string method) {
    // The lookup comes first because the return statement moves method away.
    auto temperature = ostrel::Coupling::temperature(method);
    return std::make_shared<CffCheckedConductivityLaw const>(std::move(law), std::move(temperature),
                                                             std::move(method));
}

} // namespace ostrel::Electromagnetics
