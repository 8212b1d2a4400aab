/*
 * Turns the fields on chosen boundary elements into a far field in two stages. The first walks the
 * boundary once, picks a quadrature rule per face and stores a self-contained sample for each
 * point, asking the caller's callbacks for the wavenumber and the traces. The second sums the
 * kernel over those samples and needs no mesh. The direction enters only in the second stage, so
 * one set of samples serves many directions.
 */
#include "Models/Electromagnetics/Common/HuygensSurface.hpp"

#include "Fem/mesh/mesh.hpp"
#include "Models/Electromagnetics/Common/BoundaryElements.hpp"
#include "Models/Electromagnetics/Common/StrattonChu.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel::Electromagnetics::Common {

int huygens_quadrature_order(int fieldDegree, double k, double faceDiameter) {
    double const turn = std::ceil(std::fabs(k * faceDiameter));
    // With degree 2 and k·h = 3.2 this gives 2·2 + 2 + 4 = 10. The phase part is capped at 64
    // before the cast, so a very large k·h neither overflows the int nor asks for an unbounded
    // rule.
    return 2 * std::max(fieldDegree, 0) + 2 + static_cast<int>(std::min(turn, 64.0));
}

namespace {
/// The largest distance between two corners of boundary element b.
double faceDiameter(fem::Mesh const& mesh, int b) {
    // Compares every pair of corners, so a quadrilateral's diagonals count too; the bulge of a
    // curved face does not.
    fem::Array<int> corners;
    mesh.GetBdrElementVertices(b, corners);
    double largest = 0.0;
    for (int i = 0; i < corners.Size(); ++i)
        for (int j = i + 1; j < corners.Size(); ++j) {
            double const* p = mesh.GetVertex(corners[i]);
            double const* q = mesh.GetVertex(corners[j]);
            double const dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
            largest = std::max(largest, std::sqrt(dx * dx + dy * dy + dz * dz));
        }
    return largest;
}
} // namespace

std::vector<HuygensSample> huygens_samples(fem::Mesh& mesh,
                                           std::function<bool(int attribute)> const& onSurface,
                                           int fieldDegree, HuygensTraces const& given) {
    std::vector<HuygensSample> samples;
    fem::IsoparametricTransformation T;
    fem::Vector n(3), x(3);
    for (int b = 0; b < mesh.GetNBE(); ++b) {
        if (!onSurface(mesh.GetBdrAttribute(b))) continue;
        mesh.GetBdrElementTransformation(b, &T);
        // The order is chosen per face, so a large face or one with a high wavenumber gets more
        // points than its neighbours.
        int const order = huygens_quadrature_order(fieldDegree, given.wavenumber(T), faceDiameter(mesh, b));
        fem::IntegrationRule const& ir = fem::IntRules.Get(mesh.GetBdrElementGeometry(b), order);
        for (int q = 0; q < ir.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = ir.IntPoint(q);
            boundaryNormal(T, ip, n);
            // Set after boundaryNormal, so that the weight and the traces callback below work at
            // this point whatever that call left in T.
            T.SetIntPoint(&ip);
            T.Transform(ip, x);
            HuygensSample sample;
            sample.position = FixedVector(x(0), x(1), x(2));
            sample.weight = ip.weight * std::fabs(T.Weight());
            // Runs last because the callback may read the position and weight; it fills in a, b, k
            // and eta.
            given.traces(T, ip, n, sample);
            samples.push_back(sample);
        }
    }
    return samples;
}

ComplexFixedVector huygens_far_field(std::vector<HuygensSample> const& samples,
                                     FixedVector const& direction) {
    ComplexFixedVector total;
    for (HuygensSample const& s : samples) {
        ComplexFixedVector const term = stratton_chu_integrand(direction, s.position, s.a, s.b, s.k, s.eta);
        for (int m = 0; m < 3; ++m)
            total[m] += s.weight * term[m];
    }
    return total;
}

} // namespace ostrel::Electromagnetics::Common
