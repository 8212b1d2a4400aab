// The conductor cross-section of a coil: the polygon areas of the level surfaces, the per-group value
// maps, and on a straight bar of square section (1 cm² over 10 cm, terminals on the box's end faces) the
// level areas and the per-cell field against the section itself.
#include "Models/Electromagnetics/ExcitationCoil/tests/CoilTestSupport.hpp"

#include "Core/Weakforms/MeshField.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilCrossSection.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilFields.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace coil_cross_section_test {

using namespace coiltest;
using namespace ostrel::Electromagnetics::ExcitationCoil;
namespace cs = CrossSectionHelper;

namespace {

constexpr double barSection = 1e-4;

/// The corners of a regular polygon of radius r about c, in a plane spanned by u and v, listed out of
/// order (every second corner first).
std::vector<Point> shuffledPolygon(int corners, double r, Point c, Point u, Point v) {
    std::vector<Point> points;
    for (int pass = 0; pass < 2; ++pass)
        for (int k = pass; k < corners; k += 2) {
            double const a = 2 * M_PI * k / corners;
            double const cu = r * std::cos(a), cv = r * std::sin(a);
            points.emplace_back(c.x + cu * u.x + cv * v.x, c.y + cu * u.y + cv * v.y,
                                c.z + cu * u.z + cv * v.z);
        }
    return points;
}

} // namespace

// Both area formulas give the area of a convex polygon once it is ordered about its mean, in any plane.
TEST(CoilCrossSection, BothAreaFormulasGiveTheAreaOfAnOrderedConvexPolygon) {
    double const s = 1.0 / std::sqrt(2.0);
    for (int corners : {3, 4, 6, 9}) {
        double const r = 0.3;
        double const exact = 0.5 * corners * r * r * std::sin(2 * M_PI / corners);
        std::vector<Point> points =
            shuffledPolygon(corners, r, Point(1.0, -2.0, 0.5), Point(s, s, 0.0), Point(0.0, 0.0, 1.0));
        cs::sortPointsByAngle(points);
        EXPECT_NEAR(cs::calculate_area(points), exact, 1e-14) << corners;
        EXPECT_NEAR(cs::calculate_area2(points), exact, 1e-14) << corners;
    }
    // Fewer than three points have no area.
    std::vector<Point> const two{Point(0, 0, 0), Point(1, 0, 0)};
    EXPECT_EQ(cs::calculate_area(two), 0.0);
    EXPECT_EQ(cs::calculate_area2(two), 0.0);
    EXPECT_EQ(cs::calculate_area2({}), 0.0);
}

TEST(CoilCrossSection, ValuesMapHoldsCountZerosPerGroupOnce) {
    cs::CrossSectionValuesMap const map(101, {3, 7, 3});
    EXPECT_EQ(map.size(), 2u);
    for (int group : {3, 7}) {
        ASSERT_EQ(map.count(group), 1u) << group;
        EXPECT_EQ(map.at(group), std::vector<double>(101, 0.0)) << group;
    }
    EXPECT_TRUE(cs::CrossSectionValuesMap(5, {}).empty());
}

// The terminal-to-terminal potential of a straight bar is linear along it, so every level surface is a
// full section: each interior level sums to the section, and every cell of the bar reads it. Two coils
// over the same cells add up.
TEST(CoilCrossSection, StraightBarHasItsSectionOnEveryLevelAndEveryCell) {
    CoilCase c(mesh("bar_box.geo", "-order 1"), 1, 5.8e7, {1, 2, 3});
    auto const bar = std::make_shared<CoilSpecification>(
        "bar", Marker(Where::Volume, {1}),
        std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {1}), Marker(Where::Boundary, {2})),
        std::make_shared<CoilTypeSolid>(), std::make_shared<CoilExcitationCurrent>(constant(1.0)));
    c.coils->addCoilSpecification(bar);
    c.start(std::make_shared<SteadyRunner>(1));
    Mesh const& mesh = *c.simulation->getMesh();
    fem::Mesh& fmesh = *mesh.getParMesh();
    fem::GridFunction const& phi = c.coils->getCrossSectionPotential().getGridFunction();
    auto section = MeshFieldManager::get<VarCoilCrossSection>(&fmesh);
    std::vector<double> const model(section.gridFunction->GetData(),
                                    section.gridFunction->GetData() + section.gridFunction->Size());

    std::vector<double> levels(101);
    for (int k = 0; k <= 100; ++k)
        levels[static_cast<std::size_t>(k)] = k * 0.01;
    std::vector<std::shared_ptr<CoilSpecification>> const coils{bar};
    std::vector<int> const groups = bar->getGroupIds();
    ASSERT_EQ(groups.size(), 1u); // one connected piece
    std::vector<cs::CrossSectionValuesMap> maps{cs::CrossSectionValuesMap(levels.size(), groups)};
    cs::calculateCrossSection(mesh, levels, maps, phi, coils);
    double total = 0.0;
    for (std::size_t k = 1; k + 1 < levels.size(); ++k) {
        double level = 0.0;
        for (int g : groups)
            level += maps[0].at(g)[k];
        EXPECT_NEAR(level, barSection, 1e-8 * barSection) << k;
        total += level;
    }
    EXPECT_GT(total, 0.0);
    for (int g : groups) // the end levels are the terminals' business
        EXPECT_EQ(maps[0].at(g).front(), 0.0);

    // With the terminal areas at the ends, every bar cell reads the section, as the model found it.
    for (int g : groups) {
        maps[0].at(g).front() = maps[0].at(g)[1];
        maps[0].at(g).back() = maps[0].at(g)[99];
    }
    cs::setCrossSectionVar(mesh, levels, maps, phi, coils);
    int cells = 0;
    for (int e = 0; e < fmesh.GetNE(); ++e) {
        double const value = section.at(e);
        if (fmesh.GetAttribute(e) != 1) {
            EXPECT_EQ(value, 0.0) << e;
            continue;
        }
        ++cells;
        EXPECT_NEAR(value, barSection, 1e-8 * barSection) << e;
        EXPECT_NEAR(value, model[static_cast<std::size_t>(e)], 1e-8 * barSection) << e;
    }
    EXPECT_GT(cells, 0);
    std::vector<cs::CrossSectionValuesMap> const twice{maps[0], maps[0]};
    cs::setCrossSectionVar(mesh, levels, twice, phi, {bar, bar});
    for (int e = 0; e < fmesh.GetNE(); ++e) {
        if (fmesh.GetAttribute(e) == 1) {
            EXPECT_NEAR(section.at(e), 2 * barSection, 2e-8 * barSection) << e;
        }
    }

    // One map per coil.
    std::vector<cs::CrossSectionValuesMap> none;
    EXPECT_THROW(cs::calculateCrossSection(mesh, levels, none, phi, coils), std::invalid_argument);
    EXPECT_THROW(cs::setCrossSectionVar(mesh, levels, none, phi, coils), std::invalid_argument);
}

} // namespace coil_cross_section_test
