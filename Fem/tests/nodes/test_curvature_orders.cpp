// Curved geometry of any order: the volume of a ball meshed by curved hexahedra converges at the
// rate of the geometry order, and mesh copies copy or share the nodes as asked.
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fe_base.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <vector>

namespace fem {
namespace {

// The unit ball as seven macro hexahedra: an inner cube [-a, a]³ and six shells, each the linear
// blend (in w) between a face of the inner cube and the cap of the sphere above it. Each macro map
// is smooth, and neighbouring maps agree on shared faces.
constexpr double kInner = 0.5;

std::array<double, 3> MacroMap(int macro, double u, double v, double w) {
    if (macro == 6) return {kInner * u, kInner * v, kInner * w};
    const int i = macro / 2;
    const double s = macro % 2 ? -1.0 : 1.0;
    // (j, k, i) right-handed for the outward direction s·e_i, so that the map keeps orientation.
    int j = (i + 1) % 3, k = (i + 2) % 3;
    if (s < 0) std::swap(j, k);
    double in[3], d[3];
    in[i] = s * kInner;
    in[j] = kInner * u;
    in[k] = kInner * v;
    d[i] = s;
    d[j] = u;
    d[k] = v;
    const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    std::array<double, 3> x;
    for (int c = 0; c < 3; c++)
        x[c] = (1.0 - w) * in[c] + w * d[c] / r;
    return x;
}

struct Cell {
    int macro;
    double lo[3], hi[3]; // parameter box
    std::array<double, 3> At(const IntegrationPoint& ip) const {
        const double xi[3] = {ip.x, ip.y, ip.z};
        double p[3];
        for (int c = 0; c < 3; c++)
            p[c] = lo[c] + xi[c] * (hi[c] - lo[c]);
        return MacroMap(macro, p[0], p[1], p[2]);
    }
};

// n³ cells per macro element, geometry of order `order` placed on the macro maps.
Mesh MakeBall(int n, int order, std::vector<Cell>& cells) {
    std::map<std::array<long long, 3>, int> ids;
    std::vector<std::array<double, 3>> verts;
    std::vector<std::array<int, 8>> hexes;
    cells.clear();
    const double corner[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                 {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
    for (int m = 0; m < 7; m++) {
        const double w0 = m == 6 ? -1.0 : 0.0;
        for (int a = 0; a < n; a++)
            for (int b = 0; b < n; b++)
                for (int c = 0; c < n; c++) {
                    Cell cell{
                        m,
                        {-1.0 + 2.0 * a / n, -1.0 + 2.0 * b / n, w0 + (1.0 - w0) * c / n},
                        {-1.0 + 2.0 * (a + 1) / n, -1.0 + 2.0 * (b + 1) / n, w0 + (1.0 - w0) * (c + 1) / n}};
                    std::array<int, 8> hv;
                    for (int k = 0; k < 8; k++) {
                        IntegrationPoint ip;
                        ip.Set3(corner[k][0], corner[k][1], corner[k][2]);
                        const auto x = cell.At(ip);
                        const std::array<long long, 3> key = {
                            std::llround(x[0] * 1e9), std::llround(x[1] * 1e9), std::llround(x[2] * 1e9)};
                        auto it = ids.find(key);
                        if (it == ids.end()) {
                            it = ids.emplace(key, int(verts.size())).first;
                            verts.push_back(x);
                        }
                        hv[k] = it->second;
                    }
                    hexes.push_back(hv);
                    cells.push_back(cell);
                }
    }
    Mesh mesh(3, int(verts.size()), int(hexes.size()), 0, 3);
    for (const auto& x : verts)
        mesh.AddVertex(x[0], x[1], x[2]);
    for (const auto& h : hexes)
        mesh.AddHex(h.data());
    mesh.FinalizeTopology(true);
    mesh.Finalize(false, false);
    mesh.SetCurvature(order);
    GridFunction& nodes = *mesh.GetNodes();
    const FiniteElementSpace& nfes = *nodes.FESpace();
    Array<int> vdofs;
    for (int e = 0; e < mesh.GetNE(); e++) {
        const FiniteElement& fe = *nfes.GetFE(e);
        const int nd = fe.GetDof();
        nfes.GetElementVDofs(e, vdofs);
        for (int j = 0; j < nd; j++) {
            const auto x = cells[e].At(fe.GetNodes().IntPoint(j));
            for (int c = 0; c < 3; c++)
                nodes(vdofs[j + nd * c]) = x[c];
        }
    }
    mesh.NodesUpdated();
    return mesh;
}

double Volume(Mesh& mesh, int order) {
    double v = 0.0;
    IsoparametricTransformation T;
    for (int e = 0; e < mesh.GetNE(); e++) {
        mesh.GetElementTransformation(e, &T);
        const IntegrationRule& ir = IntRules.Get(Geometry::CUBE, 3 * order + 2);
        for (int q = 0; q < ir.GetNPoints(); q++) {
            T.SetIntPoint(&ir.IntPoint(q));
            EXPECT_GT(T.Weight(), 0.0);
            v += ir.IntPoint(q).weight * T.Weight();
        }
    }
    return v;
}

TEST(CurvatureOrders, BallVolumeConvergesAtTheGeometryRate) {
    const double exact = 4.0 * M_PI / 3.0;
    double last_finest = 0.0;
    for (int order : {1, 2, 3, 4}) {
        // Straight elements need finer meshes to leave the pre-asymptotic range.
        const int n0 = order == 1 ? 2 : 1;
        std::vector<double> err;
        std::vector<Cell> cells;
        for (int n = n0; n <= 4 * n0; n *= 2) {
            Mesh mesh = MakeBall(n, order, cells);
            ASSERT_EQ(mesh.GetCurvedOrder(), order);
            err.push_back(std::fabs(Volume(mesh, order) - exact));
        }
        // The volume error is that of the interpolated sphere, at least O(h^(k+1)) for geometry of
        // order k (even orders reach h^(2k) here).
        EXPECT_GT(std::log2(err[1] / err[2]), order + 1 - 0.2)
            << "order " << order << ": " << err[0] << " -> " << err[1] << " -> " << err[2];
        if (order > 1) {
            EXPECT_LT(err[2], last_finest) << "order " << order;
        }
        last_finest = err[2];
    }
}

TEST(CurvatureOrders, MeshCopiesCopyOrShareTheNodes) {
    std::vector<Cell> cells;
    Mesh ball = MakeBall(1, 3, cells);
    const double v0 = Volume(ball, 3);
    Mesh copied(ball, true), shared(ball, false);
    ASSERT_NE(copied.GetNodes(), nullptr);
    EXPECT_NE(copied.GetNodes(), ball.GetNodes());
    EXPECT_EQ(shared.GetNodes(), ball.GetNodes());
    EXPECT_EQ(shared.GetNodalFESpace(), ball.GetNodalFESpace());
    EXPECT_NEAR(Volume(copied, 3), v0, 1e-14);
    EXPECT_NEAR(Volume(shared, 3), v0, 1e-14);
    // Scaling the source's nodes by 2 reaches the sharing copy (after its NodesUpdated), not the
    // copying one.
    *ball.GetNodes() *= 2.0;
    ball.NodesUpdated();
    shared.NodesUpdated();
    copied.NodesUpdated();
    EXPECT_NEAR(Volume(ball, 3), 8.0 * v0, 1e-12);
    EXPECT_NEAR(Volume(shared, 3), 8.0 * v0, 1e-12);
    EXPECT_NEAR(Volume(copied, 3), v0, 1e-14);
    // A new curvature gives the sharing copy nodes of its own (interpolating its current geometry),
    // which later changes of the source no longer reach.
    shared.SetCurvature(2);
    EXPECT_NE(shared.GetNodes(), ball.GetNodes());
    const double v2 = Volume(shared, 2);
    EXPECT_NEAR(v2, 8.0 * v0, 0.15 * 8.0 * v0);
    *ball.GetNodes() *= 0.5;
    ball.NodesUpdated();
    shared.NodesUpdated();
    EXPECT_NEAR(Volume(shared, 2), v2, 1e-13);
}

} // namespace
} // namespace fem
