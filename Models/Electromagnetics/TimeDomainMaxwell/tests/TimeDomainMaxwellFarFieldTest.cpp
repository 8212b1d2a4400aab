// The time-domain far field: the Huygens surface walk (orientation, sampling side, image plane and every
// refusal), and the far-field sensor against the closed-form field of a Hertzian dipole, alone and over a
// perfect-conductor plane, with its sweeps, index check, reset, undersampling warning and persistence.
#include "Models/Electromagnetics/TimeDomainMaxwell/tests/MaxwellTestSupport.hpp"

#include "Core/Serialization/Properties.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/geom.hpp"
#include "Models/Electromagnetics/Common/StrattonChu.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/reports/FarFieldRadiationSensor.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/reports/HuygensSurface.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <complex>
#include <functional>
#include <numbers>

namespace {

using namespace maxwelltest;
using cplx = std::complex<double>;

/// The hexahedra of the grid spanned by the coordinate lists whose index triple `keep` accepts. Every face
/// between a kept and a missing (or outside) cell is a boundary face with attribute outer(centre); a face
/// between two kept cells gets a boundary element when inner(centre) is not 0.
fem::Mesh gridMesh(std::vector<double> const& xs, std::vector<double> const& ys,
                   std::vector<double> const& zs, std::function<bool(int, int, int)> const& keep,
                   std::function<int(fem::Vector const&)> const& outer,
                   std::function<int(fem::Vector const&)> const& inner) {
    // Each coordinate list holds one value more than it has cells, so nx, ny and nz count cells:
    // the five values 0, 0.25, 0.5, 0.75, 1 give nx = 4.
    int const nx = static_cast<int>(xs.size()) - 1, ny = static_cast<int>(ys.size()) - 1,
              nz = static_cast<int>(zs.size()) - 1;
    // The range test runs before `keep`, so `keep` is called with valid cell indices only, and a
    // cell outside the grid counts as missing. That is how the outer walls of the grid and the
    // walls of a hole both come out as boundary faces.
    auto kept = [&](int i, int j, int k) {
        return i >= 0 && j >= 0 && k >= 0 && i < nx && j < ny && k < nz && keep(i, j, k);
    };
    // The x index runs fastest, then y, then z. With nx = ny = 4, vertex (1, 2, 0) has number 1 +
    // 5 · 2 = 11. The loops that add the vertices have to nest in the same order, or the cells
    // would pick up wrong corners.
    auto vertex = [&](int i, int j, int k) { return i + (nx + 1) * (j + (ny + 1) * k); };
    // The cell count is an upper bound, since cells that `keep` rejects are not added. The
    // boundary faces are not known yet, so their count starts at 0 and grows as they are added.
    fem::Mesh m(3, (nx + 1) * (ny + 1) * (nz + 1), nx * ny * nz, 0, 3);
    // The vertices of missing cells are added too, so the numbering formula holds without
    // renumbering whatever `keep` leaves out.
    for (int k = 0; k <= nz; ++k)
        for (int j = 0; j <= ny; ++j)
            for (int i = 0; i <= nx; ++i)
                m.AddVertex(xs[i], ys[j], zs[k]);
    for (int k = 0; k < nz; ++k)
        for (int j = 0; j < ny; ++j)
            for (int i = 0; i < nx; ++i) {
                if (!kept(i, j, k)) continue;
                // The corners go round the bottom face and then, in the same sense, round the top
                // face, so v[q + 4] lies above v[q]. The face table below relies on this order.
                int const v[8] = {vertex(i, j, k),
                                  vertex(i + 1, j, k),
                                  vertex(i + 1, j + 1, k),
                                  vertex(i, j + 1, k),
                                  vertex(i, j, k + 1),
                                  vertex(i + 1, j, k + 1),
                                  vertex(i + 1, j + 1, k + 1),
                                  vertex(i, j + 1, k + 1)};
                m.AddHex(v, 1);
                // The six faces: (direction, side, vertices).
                int const faces[6][4] = {{v[0], v[3], v[2], v[1]}, {v[4], v[5], v[6], v[7]},
                                         {v[0], v[1], v[5], v[4]}, {v[3], v[7], v[6], v[2]},
                                         {v[0], v[4], v[7], v[3]}, {v[1], v[2], v[6], v[5]}};
                // Row f is the index offset of the cell across face f, so both tables must keep
                // the same row order. Each face lists its corners so that the right-hand normal
                // points along its offset, out of the cell: for row 0, (v3 − v0) × (v2 − v3)
                // points to −z, as does {0, 0, −1}.
                int const step[6][3] = {{0, 0, -1}, {0, 0, 1}, {0, -1, 0}, {0, 1, 0}, {-1, 0, 0}, {1, 0, 0}};
                for (int f = 0; f < 6; ++f) {
                    fem::Vector centre(3);
                    // A vector made with a size alone has no defined contents, so it is cleared
                    // before the corners are summed into it.
                    centre = 0.0;
                    for (int q = 0; q < 4; ++q)
                        for (int d = 0; d < 3; ++d)
                            centre(d) += 0.25 * m.GetVertex(faces[f][q])[d];
                    // The vertices of the missing cell are there either way, so whether a face is
                    // a boundary is decided from the cell indices alone.
                    bool const neighbour = kept(i + step[f][0], j + step[f][1], k + step[f][2]);
                    if (!neighbour)
                        m.AddBdrQuad(faces[f], outer(centre));
                    else if (step[f][0] + step[f][1] + step[f][2] > 0) {
                        // Two kept cells both visit the face between them. The offset sum is +1
                        // only for the +x, +y and +z faces, so just the lower cell gets here and
                        // the face is added once. Its corners therefore turn about the positive
                        // axis: on the low sides of an enclosed box they point into the box as
                        // added, which gives the walk something to orient.
                        int const a = inner(centre);
                        if (a) m.AddBdrQuad(faces[f], a);
                    }
                }
            }
    // The argument false keeps the boundary to the faces added above rather than having faces
    // generated for it, so the attributes chosen by `outer` and `inner` are the ones the markers
    // see.
    m.FinalizeTopology(false);
    m.Finalize(false, true);
    m.SetAttributes();
    return m;
}

// Returns n + 1 values from a to b, both ends included; spaced(-1, 1, 8) steps by 0.25. The
// product is formed in double before the division, so nothing is truncated. n must be at least 1,
// because 0 would divide zero by zero.
std::vector<double> spaced(double a, double b, int n) {
    std::vector<double> x(n + 1);
    for (int i = 0; i <= n; ++i)
        x[i] = a + (b - a) * i / n;
    return x;
}

// The absolute tolerance of 1e-9 absorbs the rounding of averaged corners and stays far below the
// finest spacing used here, the 1e-3 m gap under the lifted box, so 0 and 0.001 are still told
// apart.
bool near(double a, double b) {
    return std::abs(a - b) < 1e-9;
}

/// Attribute 3 on the faces of the box [lo, hi] (without its bottom when open), 0 elsewhere.
std::function<int(fem::Vector const&)> boxFaces(std::array<double, 3> lo, std::array<double, 3> hi,
                                                bool openBottom = false) {
    // The bounds and the flag are captured by value, because the returned function is called after
    // boxFaces has returned.
    return [=](fem::Vector const& c) {
        auto inside = [&](int d) { return c(d) > lo[d] - 1e-9 && c(d) < hi[d] + 1e-9; };
        // For each axis d the centre must lie within the box along the other two axes and on one
        // of the two planes normal to d. With the box [0.25, 0.75]³, the centre (0.75, 0.375,
        // 0.625) gives 3 at d = 0, while (0.75, 0.125, 0.375) lies in the same plane but beyond
        // the box in y and gives 0. The box must coincide with grid planes, or no face centre
        // falls on it.
        for (int d = 0; d < 3; ++d) {
            if (!(inside((d + 1) % 3) && inside((d + 2) % 3))) continue;
            if (near(c(d), hi[d])) return 3;
            // The flag drops the low z plane only; the low x and y planes are still marked, so an
            // open box keeps its four walls and its top.
            if (near(c(d), lo[d]) && !(openBottom && d == 2)) return 3;
        }
        return 0;
    };
}

/// A simulation of vacuum on a mesh with PEC on the attributes given (and PMC on the others listed).
struct FarCase : MeshCase {
    FarCase(fem::Mesh const& mesh, int order, std::vector<int> pec, std::vector<int> pmc = {})
        : MeshCase(mesh, order) {
        // The material and the conditions have to be on the model before start(), which adds the
        // model to the simulation and initialises it. The walk needs that initialised model.
        model->addMaterial(material("air", Marker(Where::Volume, true)));
        model->addCondition(
            std::make_shared<PerfectElectricConductorCondition>("pec", Marker(Where::Boundary, pec)));
        if (!pmc.empty())
            model->addCondition(
                std::make_shared<PerfectMagneticConductorCondition>("pmc", Marker(Where::Boundary, pmc)));
        start();
    }
};

// The unnamed case parameter is not read. It makes the caller hold a live, initialised simulation,
// which the walk needs but does not take as an argument. An empty result means that the surface
// was accepted.
std::string walkFailure(FarCase const&, std::vector<int> surface, std::optional<Marker> plane) {
    return messageOf([&] { HuygensSurface::walk("s", Marker(Where::Boundary, surface), plane); });
}

// The surface is the whole boundary of a 1 × 1 × 2 box. It has an element on one side only, so the
// normal out of the mesh is also the normal out of the enclosed volume.
TEST(TimeDomainMaxwellHuygensSurface, AnOuterBoxIsTakenAsTheMeshOrientsIt) {
    FarCase c(gridMesh(
                  spaced(0, 1, 2), spaced(0, 1, 2), spaced(0, 2, 2), [](int, int, int) { return true; },
                  [](fem::Vector const&) { return 1; }, [](fem::Vector const&) { return 0; }),
              1, {1});
    auto const g = HuygensSurface::walk("s", Marker(Where::Boundary, {1}), std::nullopt);
    double area = 0.0;
    for (auto const& p : g.points) {
        area += p.weight;
        // The normal points out of the domain: along the largest offset from the box centre (0.5, 0.5, 1).
        double const offset[3] = {p.position(0) - 0.5, p.position(1) - 0.5, (p.position(2) - 1.0) / 2.0};
        int axis = 0;
        for (int d = 1; d < 3; ++d)
            if (std::abs(offset[d]) > std::abs(offset[axis])) axis = d;
        EXPECT_NEAR(p.normal(axis), offset[axis] > 0 ? 1.0 : -1.0, 1e-14);
        EXPECT_GE(p.element, 0);
    }
    // Two ends of 1 × 1 and four sides of 1 × 2 make 10 m²; a face counted twice or missed would
    // show here.
    EXPECT_NEAR(area, 2 * 1.0 + 4 * 2.0, 1e-12);
    EXPECT_FALSE(g.imagePlane);
}

// The marked box is the middle 2 × 2 × 2 cells of a 4 × 4 × 4 grid, so every marked face has an
// element on both sides and the walk has to choose the normal's direction and the sampled element
// together.
TEST(TimeDomainMaxwellHuygensSurface, AnInteriorBoxPointsOutwardAndSamplesInside) {
    FarCase c(gridMesh(
                  spaced(0, 1, 4), spaced(0, 1, 4), spaced(0, 1, 4), [](int, int, int) { return true; },
                  [](fem::Vector const&) { return 1; }, boxFaces({0.25, 0.25, 0.25}, {0.75, 0.75, 0.75})),
              1, {1});
    auto const g = HuygensSurface::walk("s", Marker(Where::Boundary, {3}), std::nullopt);
    ASSERT_FALSE(g.points.empty());
    double area = 0.0;
    fem::Mesh& mesh = *c.simulation->getMesh()->getParMesh();
    for (auto const& p : g.points) {
        area += p.weight;
        // The offset from the box centre projected on the normal is 0.25 on all six faces when the
        // normal points outward and −0.25 when it is flipped.
        double d = 0.0;
        for (int k = 0; k < 3; ++k)
            d += (p.position(k) - 0.5) * p.normal(k);
        EXPECT_GT(d, 0.0);
        fem::Vector centre(3), x(3);
        // The centre of the sampled element tells the two sides apart: enclosed cells have all
        // three coordinates at 0.375 or 0.625, while the neighbour across a marked face has one at
        // 0.125 or 0.875.
        fem::ElementTransformation* T = mesh.GetElementTransformation(p.element);
        T->Transform(fem::Geometries.GetCenter(fem::Geometry::CUBE), centre);
        for (int k = 0; k < 3; ++k)
            EXPECT_TRUE(centre(k) > 0.25 && centre(k) < 0.75);
        // The reference point maps back onto the surface point.
        T->Transform(p.referencePoint, x);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(x(k), p.position(k), 1e-13);
    }
    EXPECT_NEAR(area, 6 * 0.25, 1e-12);
}

// The box has four walls and a top but no bottom, and its rim stands on the floor z = 0. The
// marker of that floor, attribute 1, is what lets the open surface pass as closed.
TEST(TimeDomainMaxwellHuygensSurface, AHalfBoxClosesAgainstItsConductorPlane) {
    FarCase c(gridMesh(
                  spaced(0, 1, 4), spaced(0, 1, 4), spaced(0, 1, 4), [](int, int, int) { return true; },
                  [](fem::Vector const& x) { return near(x(2), 0.0) ? 1 : 2; },
                  boxFaces({0.25, 0.25, 0.0}, {0.75, 0.75, 0.5}, true)),
              1, {1, 2});
    auto const g = HuygensSurface::walk("s", Marker(Where::Boundary, {3}), Marker(Where::Boundary, {1}));
    ASSERT_TRUE(g.imagePlane);
    // The mesh lies above the floor, so the plane's normal must be +z, towards the modelled side,
    // although the floor's own normal out of the mesh is −z.
    EXPECT_NEAR(g.imagePlane->normal(2), 1.0, 1e-14);
    EXPECT_NEAR(g.imagePlane->origin(2), 0.0, 1e-14);
    auto const& plane = *g.imagePlane;
    // The same numbers serve as a point and as a vector. Because the plane passes through z = 0,
    // both mappings turn 0.7 into −0.7; with a plane at another height the image of the position
    // would shift while the mirrored vector would not.
    FixedVector const v(0.3, -0.2, 0.7);
    FixedVector const image = plane.imageOfPosition(v), mirrored = plane.mirror(v);
    EXPECT_DOUBLE_EQ(image(2), -0.7);
    EXPECT_DOUBLE_EQ(mirrored(2), -0.7);
    EXPECT_DOUBLE_EQ(mirrored(0), 0.3);
    EXPECT_DOUBLE_EQ(plane.signedDistance(v), 0.7);
    ComplexFixedVector const z = plane.mirror(ComplexFixedVector(cplx(1, 2), cplx(3, 4), cplx(5, 6)));
    EXPECT_EQ(z[2], cplx(-5, -6));
    EXPECT_EQ(z[0], cplx(1, 2));
}

/// The refusals of the walk, each on the smallest mesh that shows it.
TEST(TimeDomainMaxwellHuygensSurface, EveryRefusalNamesTheSurfaceAndTheMeasure) {
    auto all = [](int, int, int) { return true; };
    auto none = [](fem::Vector const&) { return 0; };
    auto bottomPec = [](fem::Vector const& x) { return near(x(2), 0.0) ? 1 : 2; };
    {
        FarCase c(gridMesh(spaced(0, 1, 4), spaced(0, 1, 4), spaced(0, 1, 4), all, bottomPec, none), 1,
                  {1, 2});
        // No face of this mesh carries attribute 9, so the marker is valid but empty, and that has
        // to be refused rather than give a surface without points.
        EXPECT_EQ(walkFailure(c, {9}, std::nullopt),
                  "HuygensSurface \"s\": the marker selects no surface faces.");
        // Only the start of this message is compared, since it goes on after the words given here.
        EXPECT_NE(messageOf([] {
                      HuygensSurface::walk("s", Marker(Where::Volume, {1}), std::nullopt);
                  }).find("HuygensSurface \"s\": the marker must be defined on boundary elements"),
                  std::string::npos);
    }
    {
        // An interior box open at the bottom, its rim lifted 1e-3 m off the floor: top 4, the wall x = 0.75
        // 5, the other walls 3.
        FarCase c(gridMesh(spaced(0, 1, 4), spaced(0, 1, 4), {0.0, 0.001, 0.25, 0.5, 0.75, 1.0}, all,
                           bottomPec,
                           [](fem::Vector const& x) {
                               // The top and one wall get attributes of their own so that the
                               // cases below can leave the wall out of the surface. Faces off the
                               // box keep 0 and stay unmarked.
                               int const a = boxFaces({0.25, 0.25, 0.001}, {0.75, 0.75, 0.5}, true)(x);
                               if (a && near(x(2), 0.5)) return 4;
                               if (a && near(x(0), 0.75)) return 5;
                               return a;
                           }),
                  1, {1, 2});
        // The top has 0.5 · 0.5 = 0.25 m² and each wall 0.5 · 0.499 = 0.2495 m², in total 1.248
        // m². Opposite walls cancel in the vector area, which leaves the 0.25 m² of the top that
        // no bottom balances.
        EXPECT_EQ(
            walkFailure(c, {3, 4, 5}, std::nullopt),
            "HuygensSurface \"s\": the marked surface is not closed - its vector area is 0.25 m^2 against a "
            "total area of 1.248 m^2, where a closed surface would give zero.");
        // The mirror turns the top's vector area from +z to −z, so the pair sums to zero in spite
        // of the 1e-3 m gap. Vector area alone cannot see this fault in the surface; the distance
        // of the rim from the plane does.
        EXPECT_EQ(
            walkFailure(c, {3, 4, 5}, Marker(Where::Boundary, {1})),
            "HuygensSurface \"s\": the marked surface does not reach its image plane - its nearest vertex "
            "stands off 0.001 m, against an extent of 1.12 m. The open rim has to sit on the plane, or the "
            "surface and its mirror leave a gap between them.");
        // Without the wall x = 0.75 the wall x = 0.25 has no partner. Mirroring in a horizontal
        // plane keeps its x normal, so its 0.2495 m² doubles to 0.499 instead of cancelling. The
        // area is 0.25 + 3 · 0.2495 = 0.9985 m². The rim is still off the plane here, yet it is
        // the failed closure that is reported.
        EXPECT_EQ(
            walkFailure(c, {3, 4}, Marker(Where::Boundary, {1})),
            "HuygensSurface \"s\": the marked surface does not close against its image plane - the vector "
            "area of the surface and its mirror is 0.499 m^2 against a surface area of 0.9985 m^2, where a "
            "closing pair gives zero. The surface is left open in some direction other than the plane's.");
    }
    {
        // A cavity in the middle of the mesh: closed, but its faces point into the cavity.
        FarCase c(gridMesh(
                      spaced(0, 1, 3), spaced(0, 1, 3), spaced(0, 1, 3),
                      [](int i, int j, int k) { return !(i == 1 && j == 1 && k == 1); },
                      [](fem::Vector const& x) {
                          // The outer walls of the cube get attribute 1; whatever else is a
                          // boundary face belongs to the cavity and gets 2.
                          for (int d = 0; d < 3; ++d)
                              if (near(x(d), 0.0) || near(x(d), 1.0)) return 1;
                          return 2;
                      },
                      none),
                  1, {1, 2});
        // Normals out of the mesh point into the missing cell, so the enclosed volume comes out as
        // −(1/3)³ = −0.037037 m³. The vector area of the cavity is zero, so only the sign of the
        // volume reveals the orientation.
        EXPECT_EQ(
            walkFailure(c, {2}, std::nullopt),
            "HuygensSurface \"s\": the marked surface is closed but its normals came out inward (enclosed "
            "volume -0.037037 m^3). The surface must be star-shaped about its own centroid; a convex one "
            "always is.");
    }
    {
        // A step in the floor: z = 0 for y > 0.25 (attribute 1), z = 0.2 above the notch (attribute 5),
        // x = 0 (attribute 6), the rest 2; an interior plane (7) and a PMC wall (8) at x = 1.
        auto notch = [](int, int j, int k) { return !(j == 0 && k == 0); };
        auto outer = [](fem::Vector const& x) {
            if (near(x(2), 0.0)) return 1;
            if (near(x(2), 0.2) && x(1) < 0.25) return 5;
            if (near(x(0), 0.0)) return 6;
            if (near(x(0), 1.0)) return 8;
            return 2;
        };
        // The plane z = 0.75 is marked over its full 4 × 4 faces, above the surface, whose top is
        // at z = 0.5. The surface stands on the floor beyond the notch, with y from 0.5 to 0.75.
        auto inner = [](fem::Vector const& x) {
            if (near(x(2), 0.75)) return 7;
            return boxFaces({0.25, 0.5, 0.0}, {0.75, 0.75, 0.5}, true)(x);
        };
        // Attribute 8 is given the magnetic condition and is left out of the electric list, so a
        // plane marker that includes it must be refused.
        FarCase c(gridMesh(spaced(0, 1, 4), spaced(0, 1, 4), {0.0, 0.2, 0.5, 0.75, 1.0}, notch, outer, inner),
                  1, {1, 2, 5, 6, 7}, {8});
        EXPECT_EQ(walkFailure(c, {3}, Marker(Where::Boundary, {1, 8})),
                  "HuygensSurface \"s\": the image plane marker [1, 8] @Bnd covers boundary attribute 8, "
                  "which carries "
                  "no PerfectElectricConductorCondition. Only a perfect electric conductor has an image.");
        EXPECT_EQ(
            walkFailure(c, {3}, Marker(Where::Boundary, {7})),
            "HuygensSurface \"s\": the image plane marker covers 16 face(s) interior to the mesh. An "
            "infinite conductor bounding the modelled half-space terminates the domain; an embedded sheet "
            "has a domain on both sides and so no half-space to image into.");
        // The floor has 1 · 0.75 = 0.75 m² and the wall x = 0, less the notch, 1 − 0.25 · 0.2 =
        // 0.95 m². They sum to 1.7 m² as numbers but to √(0.75² + 0.95²) = 1.21037 m² as
        // perpendicular vectors.
        EXPECT_EQ(
            walkFailure(c, {3}, Marker(Where::Boundary, {1, 6})),
            "HuygensSurface \"s\": the image plane marker's faces are not all parallel - their normals sum "
            "to 1.21037 m^2 against a total area of 1.7 m^2, where parallel faces make the two equal. A "
            "curved or stepped conductor has no image; enclose it with the Huygens surface instead of "
            "closing against it.");
        // Both patches face −z, so the parallel test passes. The area-weighted height is 0.25 ·
        // 0.2 + 0.75 · 0 = 0.05 m, and the patch at 0.2 m lies 0.15 m from it.
        EXPECT_EQ(
            walkFailure(c, {3}, Marker(Where::Boundary, {1, 5})),
            "HuygensSurface \"s\": the image plane marker's faces are parallel but do not form ONE plane - "
            "they stray 0.15 m from the plane through them, against an extent of 1 m. Patches stacked at "
            "different heights have no common image.");
        // The plane is taken as unbounded: the patch above the notch does not lie over the box,
        // but its plane z = 0.2 cuts the box, which reaches down to z = 0.
        EXPECT_EQ(
            walkFailure(c, {3}, Marker(Where::Boundary, {5})),
            "HuygensSurface \"s\": the marked surface crosses its image plane - it reaches 0.2 m past it, "
            "where the whole surface has to lie on the modelled side.");
        // The same surface closes against the floor it stands on.
        EXPECT_EQ(walkFailure(c, {3}, Marker(Where::Boundary, {1})), "");
    }
}

// ---- the sensor against a Hertzian dipole -----------------------------------------------------------------

double const eta = std::sqrt(vacuumPermeability / vacuumPermittivity);
double const wavelength = 1.0;
double const frequency = c0 / wavelength;
// k0 uses the speed of light of the shared far-field code instead of c0, so k0 · wavelength equals
// 2π only as closely as the two constants agree.
double const k0 = 2.0 * std::numbers::pi * frequency / ostrel::Electromagnetics::Common::farFieldSpeedOfLight;

/// The phasors (time convention e^{+iωt}) of a z-directed Hertzian dipole of moment I·l = 1 A·m at
/// `source`, evaluated at x: E into e, H into h.
void dipole(fem::Vector const& x, FixedVector const& source, cplx* e, cplx* h) {
    // The phasors are added to e and h, so calls for several sources superpose. The caller must
    // clear both arrays before the first call.
    double const d[3] = {x(0) - source(0), x(1) - source(1), x(2) - source(2)};
    double const r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    if (r == 0.0) return; // the source point itself, a vertex that no sampled element touches
    double const ct = d[2] / r, st = std::sqrt(d[0] * d[0] + d[1] * d[1]) / r;
    // On the dipole's axis the azimuth is undefined and the division would be by zero. Any
    // direction will do there, since sinθ = 0 removes every term that cp and sp multiply.
    double const cp = st > 0 ? d[0] / (r * st) : 1.0, sp = st > 0 ? d[1] / (r * st) : 0.0;
    cplx const i(0.0, 1.0);
    cplx const ikr = i * k0 * r;
    // With the time factor e^{+iωt}, e^{−ikr} is the wave that travels outward; the opposite sign
    // would describe an incoming one.
    cplx const g = std::exp(-ikr);
    cplx const Er = eta * ct / (2.0 * std::numbers::pi * r * r) * (1.0 + 1.0 / ikr) * g;
    cplx const Et =
        i * eta * k0 * st / (4.0 * std::numbers::pi * r) * (1.0 + 1.0 / ikr + 1.0 / (ikr * ikr)) * g;
    cplx const Hp = i * k0 * st / (4.0 * std::numbers::pi * r) * (1.0 + 1.0 / ikr) * g;
    // r̂ = (st cp, st sp, ct), θ̂ = (ct cp, ct sp, −st), φ̂ = (−sp, cp, 0).
    e[0] += Er * st * cp + Et * ct * cp;
    e[1] += Er * st * sp + Et * ct * sp;
    e[2] += Er * ct - Et * st;
    h[0] += -Hp * sp;
    h[1] += Hp * cp;
}

/// Feeds the sensor one period of the sources' field, Re(X e^{iωt}) at t = 0, T/4, …, T: the rectangle
/// rule then gives exactly (T/2)·X for every phasor X.
void samplePeriod(MeshCase& c, FarFieldRadiationSensor const& sensor,
                  std::vector<FixedVector> const& sources) {
    // The field functions hold references to this t and to `sources`, so they may be evaluated
    // only while this call runs. The time passed to them is ignored, because no runner advances
    // the simulation here.
    double t = 0.0;
    auto field = [&](bool magnetic) {
        return std::make_shared<FunctionField>([&, magnetic](fem::Vector const& x, double, double* v) {
            cplx e[3] = {}, h[3] = {};
            for (auto const& s : sources)
                dipole(x, s, e, h);
            cplx const phase = std::exp(cplx(0.0, 2.0 * std::numbers::pi * frequency * t));
            for (int m = 0; m < 3; ++m)
                v[m] = ((magnetic ? h[m] : e[m]) * phase).real();
        });
    };
    c.model->setInitialFields(field(false), field(true));
    // The phase runs through 1, i, −1, −i, 1. Four intervals of T/4 need five sample times. For X
    // = 1 the samples 1, 0, −1, 0 times e^{−iωt} sum to 2, and 2 · T/4 = T/2. t is set before the
    // model is reset, so that the fields taken again belong to the time given to the sensor.
    for (int q = 0; q <= 4; ++q) {
        t = q / (4.0 * frequency);
        c.model->reset();
        sensor.evaluate(t);
    }
}

/// The far field of the dipole, times T/2: i η k sinθ / (4π) θ̂ · (T/2).
double farMagnitude(double theta) {
    // The factor 0.5 / frequency is the T/2 left by the unnormalised transform. At θ = 90° the
    // result is about 3.14e-7.
    return eta * k0 * std::abs(std::sin(theta)) / (4.0 * std::numbers::pi) * 0.5 / frequency;
}

// The dipole sits at the origin, a grid vertex at the centre of the box. The sampled elements lie
// between 0.25 and 0.5 from it along at least one axis, so they stay clear of the singularity.
TEST(TimeDomainMaxwellFarFieldSensor, ADipoleRadiatesItsClosedForm) {
    FarCase c(gridMesh(
                  spaced(-1, 1, 8), spaced(-1, 1, 8), spaced(-1, 1, 8), [](int, int, int) { return true; },
                  [](fem::Vector const&) { return 1; }, boxFaces({-0.5, -0.5, -0.5}, {0.5, 0.5, 0.5})),
              3, {1});
    FarFieldRadiationSensor sensor("dipole", Marker(Where::Boundary, {3}), frequency, frequency, 0.0, 0.0,
                                   180.0, 30.0, 0.0, 90.0, 45.0);
    samplePeriod(c, sensor, {FixedVector(0.0, 0.0, 0.0)});
    auto const& far = sensor.getEfar(0);
    auto const thetas = sensor.getPolarAngles();
    auto const phis = sensor.getAzimuthalAngles();
    ASSERT_EQ(thetas.size(), 7u);
    ASSERT_EQ(phis.size(), 3u);
    double const peak = farMagnitude(std::numbers::pi / 2);
    for (std::size_t p = 0; p < thetas.size(); ++p)
        for (std::size_t a = 0; a < phis.size(); ++a) {
            double const t = thetas[p], f = phis[a];
            // Only the θ̂ component, i·|F|: the radial and azimuthal parts vanish.
            cplx const theta = far(p, a)[0] * std::cos(t) * std::cos(f) +
                               far(p, a)[1] * std::cos(t) * std::sin(f) - far(p, a)[2] * std::sin(t);
            EXPECT_NEAR(theta.imag(), farMagnitude(t), 2e-3 * peak) << t << " " << f;
            EXPECT_NEAR(theta.real(), 0.0, 2e-3 * peak);
            cplx const radial = far(p, a)[0] * std::sin(t) * std::cos(f) +
                                far(p, a)[1] * std::sin(t) * std::sin(f) + far(p, a)[2] * std::cos(t);
            EXPECT_NEAR(std::abs(radial), 0.0, 2e-3 * peak);
        }
    auto const pattern = sensor.getRadiationPattern(0);
    // Index (3, 1) is θ = 90°, φ = 45°, the equator where sinθ, and with it the pattern, is
    // largest.
    EXPECT_NEAR(pattern(3, 1), peak, 2e-3 * peak);

    // Started again from t = 0 the accumulation restarts instead of adding a second period.
    samplePeriod(c, sensor, {FixedVector(0.0, 0.0, 0.0)});
    EXPECT_NEAR(sensor.getRadiationPattern(0)(3, 1), peak, 2e-3 * peak);
}

TEST(TimeDomainMaxwellFarFieldSensor, OverAConductorPlaneTheImageCompletesThePattern) {
    double const h = 0.25;
    FarCase c(gridMesh(
                  spaced(-1, 1, 8), spaced(-1, 1, 8), spaced(0, 1, 4), [](int, int, int) { return true; },
                  [](fem::Vector const& x) { return near(x(2), 0.0) ? 1 : 2; },
                  boxFaces({-0.5, -0.5, 0.0}, {0.5, 0.5, 0.75}, true)),
              3, {1, 2});
    FarFieldRadiationSensor sensor("pair", Marker(Where::Boundary, {3}), frequency, frequency, 0.0, 0.0,
                                   180.0, 30.0, 0.0, 90.0, 90.0, Marker(Where::Boundary, {1}));
    // The dipole and its image in the plane z = 0 (a vertical dipole's image points the same way).
    samplePeriod(c, sensor, {FixedVector(0.0, 0.0, h), FixedVector(0.0, 0.0, -h)});
    auto const pattern = sensor.getRadiationPattern(0);
    auto const thetas = sensor.getPolarAngles();
    double const peak = 2.0 * farMagnitude(std::numbers::pi / 2);
    for (std::size_t p = 0; p < thetas.size(); ++p)
        for (std::size_t a = 0; a < 2; ++a) {
            // The two sources differ in path by ±h cosθ, and e^{ia} + e^{−ia} = 2 cos a. With h a
            // quarter wavelength, k0 h = π/2, so θ = 60° gives 2 · 0.866 · cos(π/4) = 1.22 times
            // the single dipole's peak.
            double const expected =
                farMagnitude(thetas[p]) * 2.0 * std::abs(std::cos(k0 * h * std::cos(thetas[p])));
            EXPECT_NEAR(pattern(p, a), expected, 2e-3 * peak) << thetas[p];
            // Row 6 − p is the direction 180° − θ, below the plane. The mirrored surface makes the
            // two equal up to rounding, so this tolerance is far tighter than the one that covers
            // the discretisation error.
            EXPECT_NEAR(pattern(p, a), pattern(thetas.size() - 1 - p, a), 1e-12 * peak);
        }
}

TEST(TimeDomainMaxwellFarFieldSensor, SweepsIndexWarningAndPersistence) {
    // No simulation is built in this test, so constructing a sensor, reading its sweeps and empty
    // patterns, and saving it must all work without a mesh.
    Marker const surface(Where::Boundary, {3});
    FarFieldRadiationSensor sweep("s", surface, 10.0, 20.0, 4.0, 0.0, 180.0, 90.0, 0.0, 0.0, 0.0);
    // The sweep does not end at 18: when the step does not land on the stop, one more value beyond
    // it is included, so the range up to 20 is covered.
    EXPECT_EQ(sweep.getFrequencies(), (std::vector<double>{10.0, 14.0, 18.0, 22.0}));
    ASSERT_EQ(sweep.getPolarAngles().size(), 3u);
    EXPECT_DOUBLE_EQ(sweep.getPolarAngles()[2], std::numbers::pi);
    EXPECT_EQ(sweep.getAzimuthalAngles().size(), 1u);
    // Nothing sampled: zero grids, and no surface is needed for them.
    EXPECT_EQ(sweep.getRadiationPattern(3)(2, 0), 0.0);

    // Each entry pairs an action with its full message. Most actions build a temporary sensor
    // whose constructor must throw; the last asks `sweep` for index 4 where 0 to 3 are valid.
    struct Refusal {
        std::function<void()> make;
        std::string message;
    };
    for (auto const& r : std::vector<Refusal>{
             {[&] { FarFieldRadiationSensor("s", surface, 0.0, 1.0, 1.0, 0, 0, 0, 0, 0, 0); },
              "FarFieldRadiationSensor \"s\": every frequency must be > 0, got 0 Hz."},
             {[&] { FarFieldRadiationSensor("s", surface, 1.0, 2.0, 0.0, 0, 0, 0, 0, 0, 0); },
              "FarFieldRadiationSensor \"s\": the frequency sweep from 1 to 2 Hz in steps of 0 has a step of "
              "0, "
              "which gives no frequency; give a positive step, or a stop equal to the start for a single "
              "frequency."},
             {[&] { FarFieldRadiationSensor("s", surface, 1.0, 2.0, 1.0, 0, 90, 0, 0, 0, 0); },
              "FarFieldRadiationSensor \"s\": the polar angle sweep from 0 to 90 degrees in steps of 0 has a "
              "step of 0, which gives no polar angle; give a positive step, or a stop equal to the start for "
              "a single polar angle."},
             {[&] { FarFieldRadiationSensor("s", surface, 2.0, 1.0, 1.0, 0, 0, 0, 0, 0, 0); },
              "FarFieldRadiationSensor frequency: 'stop' must be >= 'start'. (FarFieldRadiationSensor \"s\": "
              "the frequency sweep from 2 to 1 Hz in steps of 1)"},
             {[&] { sweep.getEfar(4); },
              "FarFieldRadiationSensor \"s\": frequency index 4 is out of range - the sensor transforms at 4 "
              "frequencies."},
         })
        EXPECT_EQ(messageOf(r.make), r.message);

    Properties saved;
    sweep.save(saved);
    auto const& json = saved.getJson();
    EXPECT_EQ(json["ClassName"], "TimeDomainMaxwellFarFieldRadiationSensor");
    EXPECT_TRUE(json["ImagePlaneMarker"].is_null());
    EXPECT_DOUBLE_EQ(json["Thetas"][1].get<double>(), std::numbers::pi / 2);
    EXPECT_EQ(json["Frequencies"].size(), 4u);
    // Saving works but restoring must throw, and the name in the message has to come from the
    // saved properties.
    EXPECT_EQ(
        messageOf([&] { FarFieldRadiationSensor restored(saved); }),
        "FarFieldRadiationSensor \"s\": cannot be restored from a checkpoint. The running Fourier transform "
        "accumulates over the whole run and is not serialized, so a continued run would report the "
        "transform of the post-restart window only. Run the far field from t = 0, or drop the sensor from "
        "the continuation.");
}

TEST(TimeDomainMaxwellFarFieldSensor, UndersamplingIsWarnedOnceAtTheSecondSample) {
    FarCase c(gridMesh(
                  spaced(0, 1, 4), spaced(0, 1, 4), spaced(0, 1, 4), [](int, int, int) { return true; },
                  [](fem::Vector const&) { return 1; }, boxFaces({0.25, 0.25, 0.25}, {0.75, 0.75, 0.75})),
              1, {1});
    FarFieldRadiationSensor sensor("s", Marker(Where::Boundary, {3}), 1e9, 1e9, 0.0, 90.0, 90.0, 0.0, 0.0,
                                   0.0, 0.0);
    std::vector<std::string> logs;
    // Output is captured separately for each sample, so the test can tell which one warned. The
    // first has no interval to judge; the second gives 1e-9 s, which reaches 1 / (2 · 1e-9) = 5e8
    // Hz, half of the 1e9 Hz requested; the third must not repeat the warning.
    for (double t : {0.0, 1e-9, 2e-9}) {
        testing::internal::CaptureStdout();
        sensor.evaluate(t);
        logs.push_back(testing::internal::GetCapturedStdout());
    }
    EXPECT_EQ(logs[0].find("WARNING"), std::string::npos);
    EXPECT_NE(
        logs[1].find("FarFieldRadiationSensor \"s\": sampled every 1e-09 s, which reaches only 5e+08 Hz, "
                     "but 1e+09 Hz was requested. Register the sensor on more frequent events."),
        std::string::npos)
        << logs[1];
    EXPECT_EQ(logs[2].find("sampled every"), std::string::npos);
    // Constant fields sampled twice at an interval of 1e-9 s: the phasor of 0 fields is 0.
    EXPECT_EQ(sensor.getRadiationPattern(0)(0, 0), 0.0);
}

} // namespace
