// The coil fields on boundary faces: a face takes the value of the cell behind it at the same point (on a
// face between a coil and the air, the coil's cell). A stranded bar of N turns and section S between two
// terminals, its side faces marked as a surface inside the box: its current density per ampere is N/S
// along the bar on its terminals and on its sides, the coil's current density, its extra Joule heat and
// its flux-linkage density are the cell's values there, and the reports over those faces give the bar's
// direction, section and index.
#include "Models/Electromagnetics/ExcitationCoil/tests/CoilTestSupport.hpp"

#include "Core/Analysis/IntegralReports.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilFields.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilReports.hpp"

#include "Fem/fem/geom.hpp"

#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace coil_fields_on_faces_test {

using namespace coiltest;
using namespace ostrel::Electromagnetics::ExcitationCoil;

namespace {

constexpr double section = 0.01 * 0.01, turns = 20.0, current = 2.0, sigma = 5.8e7;

/// A point of a boundary triangle and the same point in the bar's cell behind it, mapped through the
/// vertices the two share (independently of the fields' own search).
struct FacePoint {
    int face;
    fem::IntegrationPoint onFace;
    int cell;
    fem::IntegrationPoint inCell;
};

/// The bar's cell on the face (attribute 1), and the point of barycentric weights w on both.
FacePoint facePoint(fem::Mesh& mesh, int face, std::array<double, 3> const& w) {
    FacePoint p{face, {}, -1, {}};
    int first = -1, second = -1;
    mesh.GetFaceElements(mesh.GetBdrElementFaceIndex(face), &first, &second);
    p.cell = mesh.GetAttribute(first) == 1 ? first : second;
    fem::Array<int> faceVertices, cellVertices;
    mesh.GetBdrElementVertices(face, faceVertices);
    mesh.GetElementVertices(p.cell, cellVertices);
    fem::IntegrationRule const* faceCorners = fem::Geometries.GetVertices(fem::Geometry::TRIANGLE);
    fem::IntegrationRule const* cellCorners = fem::Geometries.GetVertices(fem::Geometry::TETRAHEDRON);
    double f[2] = {0.0, 0.0}, c[3] = {0.0, 0.0, 0.0};
    for (int k = 0; k < 3; ++k) {
        f[0] += w[k] * faceCorners->IntPoint(k).x;
        f[1] += w[k] * faceCorners->IntPoint(k).y;
        int const local = cellVertices.Find(faceVertices[k]);
        EXPECT_GE(local, 0);
        fem::IntegrationPoint const& corner = cellCorners->IntPoint(local);
        c[0] += w[k] * corner.x;
        c[1] += w[k] * corner.y;
        c[2] += w[k] * corner.z;
    }
    p.onFace.Set2(f[0], f[1]);
    p.inCell.Set3(c[0], c[1], c[2]);
    return p;
}

/// f(face, cell) with the face's and the cell's transformations set at the same point.
template <class F>
auto onBothSides(fem::Mesh& mesh, FacePoint const& p, F&& f) {
    fem::IsoparametricTransformation face, cell;
    mesh.GetBdrElementTransformation(p.face, &face);
    mesh.GetElementTransformation(p.cell, &cell);
    face.SetIntPoint(&p.onFace);
    cell.SetIntPoint(&p.inCell);
    return f(face, cell);
}

/// The engine on the face and in the cell at the same point.
std::pair<fem::Vector, fem::Vector> bothSides(fem::VectorCoefficient const& engine, fem::Mesh& mesh,
                                              FacePoint const& p) {
    auto& e = const_cast<fem::VectorCoefficient&>(engine);
    return onBothSides(mesh, p, [&](fem::ElementTransformation& face, fem::ElementTransformation& cell) {
        fem::Vector a(3), b(3);
        e.Eval(a, face, p.onFace);
        e.Eval(b, cell, p.inCell);
        return std::make_pair(a, b);
    });
}

std::pair<double, double> bothSides(fem::Coefficient const& engine, fem::Mesh& mesh, FacePoint const& p) {
    auto& e = const_cast<fem::Coefficient&>(engine);
    return onBothSides(mesh, p, [&](fem::ElementTransformation& face, fem::ElementTransformation& cell) {
        return std::make_pair(e.Eval(face, p.onFace), e.Eval(cell, p.inCell));
    });
}

} // namespace

TEST(CoilFieldsOnFaces, ATerminalOrASideFaceTakesTheValueOfTheCoilsCellBehindIt) {
    CoilCase c(mesh("bar_box.geo", "-order 1 -setnumber sides 1"), 1, sigma, {1, 2, 3});
    auto coil = std::make_shared<CoilSpecification>(
        "bar", Marker(Where::Volume, {1}),
        std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {1}), Marker(Where::Boundary, {2})),
        std::make_shared<CoilTypeStranded>(static_cast<int>(turns),
                                           std::make_shared<StrandedWireSpecificationFillRatio>(0.5)),
        std::make_shared<CoilExcitationCurrent>(constant(current)));
    c.coils->addCoilSpecification(coil);
    c.start(std::make_shared<SteadyRunner>(1));
    quiet([&] { c.simulation->run(); });
    fem::Mesh& m = *c.simulation->getMesh()->getParMesh();

    CffCoilUnitCurrentDensityEngine const unit(*c.coils);
    CffCoilElectricCurrentDensityEngine const density(*c.coils, *coil, false);
    CffCoilOhmicHeatingContributionEngine const heat(*c.coils, *c.magnetic);
    CffMagneticFluxLinkage::CffEngine const linkage(*c.magnetic, *c.coils);
    auto* functions = c.simulation->getCoefficientManager();
    struct Named {
        std::string name;
        std::shared_ptr<fem::Coefficient const> scalar;
        std::shared_ptr<fem::VectorCoefficient const> vector;
    };
    std::vector<Named> named;
    for (char const* name : {"Coil Cross Section", "Coil Group", "Coil Index", "Generalized Source Potential",
                             "Coil Electromotive Force"})
        named.push_back({name, functions->getCffScalar(name)->getEngine(), nullptr});
    for (char const* name : {"Coil Direction", "One Sided Hat Function"})
        named.push_back({name, nullptr, functions->getCffVector(name)->getEngine()});

    double const J = turns / section; // per ampere
    int checked[5] = {0, 0, 0, 0, 0};
    bool linkageVaries = false;
    for (int b = 0; b < m.GetNBE(); ++b) {
        int const attribute = m.GetBdrAttribute(b);
        if (attribute != 1 && attribute != 2 && attribute != 4) continue;
        for (auto const& w : {std::array<double, 3>{1.0 / 3, 1.0 / 3, 1.0 / 3}, {0.6, 0.3, 0.1}}) {
            FacePoint const p = facePoint(m, b, w);
            auto const [u, uCell] = bothSides(unit, m, p);
            for (int i = 0; i < 3; ++i)
                EXPECT_NEAR(u(i), i == 0 ? J : 0.0, 1e-8 * J) << "face " << b << " (" << attribute << ")";
            auto const [j, jCell] = bothSides(density, m, p);
            auto const [q, qCell] = bothSides(heat, m, p);
            auto const [a, aCell] = bothSides(linkage, m, p);
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(u(i), uCell(i)) << b;
                EXPECT_EQ(j(i), jCell(i)) << b;
                EXPECT_NEAR(j(i), i == 0 ? current * J : 0.0, 1e-8 * current * J) << b;
            }
            EXPECT_EQ(q, qCell) << b;
            // The winding's share beyond the model's own term at fill ratio ½: J²/(σ + 0.001).
            EXPECT_NEAR(q, current * current * J * J / (sigma + 0.001), 1e-7 * q) << b;
            EXPECT_NEAR(a, aCell, 1e-12 * std::abs(aCell) + 1e-300) << b;
            linkageVaries = linkageVaries || a != 0.0;
            for (Named const& n : named) {
                if (n.scalar) {
                    auto const [s, sCell] = bothSides(*n.scalar, m, p);
                    EXPECT_NEAR(s, sCell, 1e-12 * std::abs(sCell)) << n.name << " face " << b;
                } else {
                    auto const [v, vCell] = bothSides(*n.vector, m, p);
                    for (int i = 0; i < 3; ++i)
                        EXPECT_EQ(v(i), vCell(i)) << n.name << " face " << b;
                }
            }
        }
        ++checked[attribute];
    }
    EXPECT_GT(checked[1], 0);
    EXPECT_GT(checked[2], 0);
    EXPECT_GT(checked[4], 0);
    EXPECT_TRUE(linkageVaries);

    // Reports over the faces: the bar's direction, section and index (the air beside the sides is not
    // in the coil: its direction would be NaN and its index −1).
    struct Report {
        std::string function;
        std::vector<int> faces;
        std::array<double, 3> expected;
    };
    for (Report const& r :
         {Report{"Coil Direction", {4}, {1.0, 0.0, 0.0}}, Report{"Coil Direction", {1, 2}, {1.0, 0.0, 0.0}},
          Report{"Coil Cross Section", {1, 2, 4}, {section, 0.0, 0.0}},
          Report{"Coil Index", {1, 2, 4}, {0.0, 0.0, 0.0}}, Report{"Coil Group", {4}, {0.0, 0.0, 0.0}}}) {
        Value const value =
            SurfaceAverageReport("r", Marker(Where::Boundary, r.faces), r.function).evaluate();
        ASSERT_EQ(value.getStatus(), ValueStatus::OK) << r.function;
        if (r.function == "Coil Direction") {
            FixedVector const d = value.Vector();
            for (int i = 0; i < 3; ++i)
                EXPECT_NEAR(d(i), r.expected[static_cast<std::size_t>(i)], 1e-9) << r.function;
        } else {
            EXPECT_NEAR(value.Scalar(), r.expected[0], 1e-9 * section) << r.function;
        }
    }
}

} // namespace coil_fields_on_faces_test
