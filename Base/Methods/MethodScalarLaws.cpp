/*
 * Checks the numbers behind the scalar laws and turns a temperature table into a shared
 * interpolation. Each refusal throws std::invalid_argument with the method's name in front, so a
 * caller that checks before storing keeps its old values.
 */
#include "Base/Methods/MethodScalarLaws.hpp"

namespace ostrel::Common::method_detail {

void require_finite(std::string_view method, std::string_view what, double value) {
    if (!std::isfinite(value))
        throw std::invalid_argument(
            fmt::format("{}: {} must be a finite number, got {}.", method, what, value));
}

std::shared_ptr<LinearInterpolation const> build_interpolation(std::string_view method,
                                                               ::Table const& table) {
    auto const& x = table.getX();
    auto const& y = table.getY();
    // Sizes are compared first because the loop below indexes y by the size of x: three
    // temperatures with two values would read past the end of y.
    if (x.size() != y.size())
        throw std::invalid_argument(
            fmt::format("{}: the table has {} temperatures but {} values.", method, x.size(), y.size()));
    if (x.size() < 2)
        throw std::invalid_argument(
            fmt::format("{}: a temperature table needs at least two samples, got {}.", method, x.size()));
    for (std::size_t i = 0; i < x.size(); ++i)
        if (!std::isfinite(x[i]) || !std::isfinite(y[i]))
            throw std::invalid_argument(fmt::format(
                "{}: sample {} of the table is not finite (T = {}, value = {}).", method, i, x[i], y[i]));
    return std::make_shared<LinearInterpolation const>(x, y);
}

} // namespace ostrel::Common::method_detail
