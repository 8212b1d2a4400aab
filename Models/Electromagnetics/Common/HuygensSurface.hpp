#pragma once
// The far field of the fields on a closed surface of a mesh (the Huygens surface): the surface's
// boundary elements are sampled with a quadrature rule fine enough for both the fields and the phase
// e^{ik r̂·r′} of the kernel, the caller gives the traces n × E and n × H at every point, and the far
// field in a direction is the weighted sum of the Stratton-Chu integrand over the points.
#include "Base/Types/ComplexFixedVector.hpp"
#include "Base/Types/FixedVector.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/linalg/vector.hpp"

#include <functional>
#include <vector>

namespace fem {
class Mesh;
}

namespace ostrel::Electromagnetics::Common {

/// One point of the surface: position, area weight, the traces a = n × E and b = n × H (n pointing out
/// of the domain), and the wavenumber k and wave impedance η of the medium behind it.
struct HuygensSample {
    FixedVector position;
    ComplexFixedVector a, b;
    double weight = 0.0, k = 0.0, eta = 0.0;
};

/// The quadrature order on a face of diameter h for fields of polynomial degree fieldDegree at
/// wavenumber k: 2·fieldDegree + 2 for the fields' products with the geometry, and ⌈k·h⌉ more for the
/// phase, which turns by up to k·h over the face.
int huygens_quadrature_order(int fieldDegree, double k, double faceDiameter);

/// What the caller knows of the surface: the wavenumber at a boundary element (for the quadrature
/// order), and the traces, k and η at a point (position, weight and normal are already set; the
/// normal points out of the adjacent element).
struct HuygensTraces {
    std::function<double(fem::ElementTransformation& T)> wavenumber;
    std::function<void(fem::ElementTransformation& T, fem::IntegrationPoint const& ip,
                       fem::Vector const& normal, HuygensSample& sample)>
        traces;
};

/// The samples of the boundary elements whose attribute `onSurface` accepts.
std::vector<HuygensSample> huygens_samples(fem::Mesh& mesh,
                                           std::function<bool(int attribute)> const& onSurface,
                                           int fieldDegree, HuygensTraces const& given);

/// F(r̂) = Σ weight · stratton_chu_integrand(r̂, position, a, b, k, η): the far electric field is
/// F(r̂) e^{−ikr}/r.
ComplexFixedVector huygens_far_field(std::vector<HuygensSample> const& samples, FixedVector const& direction);

} // namespace ostrel::Electromagnetics::Common
