/*
 * Finds the mesh elements that hold each given physical point. update() builds a search tree over
 * the element boxes, each widened by a tolerance; locate() asks that tree for candidates, inverts
 * each element transformation and sorts the hits into inside and near samples. The counts are then
 * combined over the processes, so that near samples serve a point just when no process found it
 * inside. update() must come first, and again after the mesh changes.
 */
#include "Core/Mesh/PointLocator.hpp"

#include "Core/Machine/Parallel.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/mesh/mesh.hpp"

#include <cmath>
#include <stdexcept>

namespace ostrel {

std::uint64_t PointLocator::update(fem::Mesh& m, const TimeStamp& s) {
    // The mesh is recognised by address and stamp, so a change in place goes unnoticed unless the
    // stamp moves too.
    if (build_id != 0 && mesh == &m && stamp == s.value()) return build_id;
    std::vector<SpatialSearch::Box> boxes = SpatialSearch::elementBoxes(m, 0.0);
    tolerances.assign(boxes.size(), 0.0);
    for (size_t e = 0; e < boxes.size(); ++e) {
        SpatialSearch::Box& b = boxes[e];
        const double dx = b.max[0] - b.min[0], dy = b.max[1] - b.min[1], dz = b.max[2] - b.min[2];
        // The same tolerance limits the near test in locate(), so the tree also offers elements
        // that this test could accept. A 3 by 4 by 0 box has diagonal 5 and gets 5e-6.
        const double tol = 1e-6 * std::sqrt(dx * dx + dy * dy + dz * dz);
        tolerances[e] = tol;
        for (int c = 0; c < 3; ++c) {
            b.min[c] -= tol;
            b.max[c] += tol;
        }
    }
    tree = SpatialSearch::BoxTree(boxes);
    mesh = &m;
    stamp = s.value();
    build_id = TimeStamp::next().value();
    return build_id;
}

std::vector<PointLocator::Location> PointLocator::locate(const fem::DenseMatrix& points) {
    if (build_id == 0) throw std::logic_error("PointLocator::locate(): update() must be called first.");
    const int npts = points.Width();
    const int d = mesh->SpaceDimension();
    std::vector<Location> result(static_cast<size_t>(npts));
    std::vector<std::vector<Sample>> near(static_cast<size_t>(npts));
    std::vector<int> candidates;
    fem::Vector x(d), image;
    for (int i = 0; i < npts; ++i) {
        std::array<double, 3> p{0.0, 0.0, 0.0};
        for (int c = 0; c < d && c < points.Height(); ++c) {
            p[c] = points(c, i);
            x(c) = points(c, i);
        }
        tree.query(p, candidates);
        for (int e : candidates) {
            fem::ElementTransformation* T = mesh->GetElementTransformation(e);
            fem::InverseElementTransformation inverse(T);
            inverse.SetInitialGuessType(fem::InverseElementTransformation::ClosestRefNode);
            fem::IntegrationPoint ip;
            int r = inverse.Transform(x, ip);
            const auto g = static_cast<fem::Geometry::Type>(T->GetGeometryType());
            // On these shapes at order 1 the map is affine, so Outside is final. Elsewhere the
            // search may have missed from its first starting point.
            const bool affine = T->Order() <= 1 && (g == fem::Geometry::SEGMENT || g == fem::Geometry::TRIANGLE ||
                                                    g == fem::Geometry::TETRAHEDRON);
            if (r == fem::InverseElementTransformation::Unknown ||
                (r == fem::InverseElementTransformation::Outside && !affine)) {
                inverse.SetInitialGuessType(fem::InverseElementTransformation::ClosestPhysNode);
                fem::IntegrationPoint ip2;
                const int r2 = inverse.Transform(x, ip2);
                // A second try replaces Unknown whatever it says, but replaces Outside just when
                // it finds Inside.
                if (r == fem::InverseElementTransformation::Unknown || r2 == fem::InverseElementTransformation::Inside) {
                    ip = ip2;
                    r = r2;
                }
            }
            if (r == fem::InverseElementTransformation::Inside) {
                result[i].samples.push_back({e, ip});
            } else if (r == fem::InverseElementTransformation::Outside) {
                T->SetIntPoint(&ip);
                T->Transform(ip, image);
                double dist2 = 0.0;
                for (int c = 0; c < d; ++c)
                    dist2 += (image(c) - x(c)) * (image(c) - x(c));
                if (std::sqrt(dist2) <= tolerances[e]) near[i].push_back({e, ip});
            }
        }
    }
    std::vector<int> inside(static_cast<size_t>(npts)), near_count(static_cast<size_t>(npts));
    for (int i = 0; i < npts; ++i)
        inside[i] = static_cast<int>(result[i].samples.size());
    // The counts are combined by position, so each process must pass the same points in the same
    // order.
    Parallel::AllReduce(inside.data(), npts);
    for (int i = 0; i < npts; ++i)
        near_count[i] = inside[i] == 0 ? static_cast<int>(near[i].size()) : 0;
    Parallel::AllReduce(near_count.data(), npts);
    for (int i = 0; i < npts; ++i) {
        if (inside[i] > 0) {
            // count is the combined number while samples are local, so the two can differ.
            result[i].count = inside[i];
        } else {
            result[i].count = near_count[i];
            result[i].samples = std::move(near[i]);
        }
    }
    return result;
}

} // namespace ostrel
