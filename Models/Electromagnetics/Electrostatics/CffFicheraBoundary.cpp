/*
 * Computes the gradient of r^λ by loading the point's coordinates into the output vector, then
 * scaling that vector in place.
 */
#include "Models/Electromagnetics/Electrostatics/CffFicheraBoundary.hpp"

#include <cmath>

namespace ostrel::Electromagnetics::Electrostatics {

void CffFicheraBoundary::CffEngine::evaluate(fem::Vector& value, fem::ElementTransformation& T,
                                             fem::IntegrationPoint const& ip) const {
    fem::Vector x;
    position.evaluate(x, T, ip); // as many coordinates as the mesh has (2 on a planar mesh)
    value.SetSize(3);
    value = 0.0;
    // On a planar mesh the third component keeps its zero, so r is the in-plane distance.
    for (int c = 0; c < x.Size() && c < 3; ++c)
        value(c) = x(c);
    double const r = std::sqrt(value(2) * value(2) + (value(0) * value(0) + value(1) * value(1)));
    if (r == 0.0) {
        value = 0.0;
        return;
    }
    // The vector already has length r, hence the exponent λ − 2 for a magnitude of λ r^(λ−1): λ =
    // 0.5, r = 4 gives the factor 0.0625 and length 0.25.
    value *= lambda * std::pow(r, lambda - 2.0);
}

} // namespace ostrel::Electromagnetics::Electrostatics
