// The polynomial orders the output fields state, the rules the volume reports take from them, and the
// reports' values: with the exact order the rule shrinks (one point for the first-order energy on
// tetrahedra) and the value stays what the 14-point rule of an engine without an order gave, to
// round-off. Permittivities given by expressions, second-order (curved) meshes and hexahedra keep
// the order unknown.
#include "Models/Electromagnetics/Electrostatics/conditions/ElectricPotentialCondition.hpp"
#include "Models/Electromagnetics/Electrostatics/tests/ElectrostaticsTestSupport.hpp"

#include "Core/Analysis/IntegralEvaluation.hpp"
#include "Core/Coefficients/CffExpressionScalar.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <string>

using namespace estest;

namespace electrostatic_output_order_test {

constexpr double eps0 = 8.8541878128e-12;

CoefficientFunctionManager& functions(Case& c) {
    return *c.sim.simulation->getCoefficientManager();
}

int scalarOrder(Case& c, std::string const& name) {
    return ostrel::coefficientOrderOf(*functions(c).getCffScalar(name)->getEngine());
}

int vectorOrder(Case& c, std::string const& name) {
    return ostrel::coefficientOrderOf(*functions(c).getCffVector(name)->getEngine());
}

/// Points of the rule a volume report takes for `name` on element 0.
int reportRulePoints(Case& c, std::string const& name) {
    auto const engine = functions(c).getCffScalar(name)->getEngine();
    fem::Mesh& mesh = c.sim.mesh();
    fem::IsoparametricTransformation T;
    mesh.GetElementTransformation(0, &T);
    return analysis_detail::integration_rule(T, analysis_detail::coefficient_order(*engine)).GetNPoints();
}

/// ∫ engine over the mesh with the rule a report takes for an engine without an order (5 + geometry).
double integralWithoutOrder(Case& c, std::string const& name) {
    auto const shared = functions(c).getCffScalar(name)->getEngine();
    auto& engine = const_cast<fem::Coefficient&>(*shared);
    fem::Mesh& mesh = c.sim.mesh();
    double sum = 0.0;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::IsoparametricTransformation T;
        mesh.GetElementTransformation(e, &T);
        fem::IntegrationRule const& rule = analysis_detail::integration_rule(T, 5);
        for (int q = 0; q < rule.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = rule.IntPoint(q);
            T.SetIntPoint(&ip);
            sum += ip.weight * T.Weight() * engine.Eval(T, ip);
        }
    }
    return sum;
}

/// Grounds x = 0 (the model needs a fixed potential to start); the potential is then set, not solved for.
void ground(ElectrostaticsModel& model) {
    model.addCondition(std::make_shared<ElectricPotentialCondition>(
        "ground", Marker(Where::Boundary, {5}), Case::constant(0.0)));
}

void setPotential(ElectrostaticsModel& model, std::function<double(fem::Vector const&)> const& phi) {
    fem::FunctionCoefficient coefficient(phi);
    model.getElectricPotential().getGridFunction().ProjectCoefficient(coefficient);
}

struct PolynomialRow {
    std::string label;
    int order;                                      // of the elements
    std::function<double(fem::Vector const&)> phi;  // a polynomial the space holds exactly
    double energy;                                  // ∫ ½ ε E·E / ε0 over the two layers (εr 1 and 4)
    int potentialOrder, fieldOrder, energyOrder;    // stated by the engines
};

void PrintTo(PolynomialRow const& row, std::ostream* out) {
    *out << row.label;
}

class ExactOrders : public testing::TestWithParam<PolynomialRow> {};

TEST_P(ExactOrders, ShrinkTheReportsRuleAndKeepTheirValues) {
    PolynomialRow const& row = GetParam();
    // Layers [0, ½] (εr 1) and [½, 1] (εr 4) of tetrahedra.
    Case c(slab(4, [](int i) { return i < 2 ? 1 : 2; }, true));
    auto model = c.model(row.order);
    model->addMaterials({Case::material("vacuum", {1}, 1.0), Case::material("dielectric", {2}, 4.0)});
    ground(*model);
    c.start(model);
    setPotential(*model, row.phi);

    EXPECT_EQ(scalarOrder(c, "Electric Potential"), row.potentialOrder);
    EXPECT_EQ(vectorOrder(c, "Electric Field"), row.fieldOrder);
    EXPECT_EQ(vectorOrder(c, "Electric Displacement Field"), row.fieldOrder);
    EXPECT_EQ(scalarOrder(c, "Electric Energy Density"), row.energyOrder);
    EXPECT_EQ(reportRulePoints(c, "Electric Energy Density"),
              fem::IntRules.Get(fem::Geometry::TETRAHEDRON, row.energyOrder).GetNPoints());
    if (row.order == 1) {
        EXPECT_EQ(reportRulePoints(c, "Electric Energy Density"), 1);
    }

    double const report = c.integral("Electric Energy Density");
    EXPECT_NEAR(report / (eps0 * row.energy), 1.0, 1e-12);
    EXPECT_NEAR(report / integralWithoutOrder(c, "Electric Energy Density"), 1.0, 1e-13);
    // φ itself: the exact rule against the 14 points.
    EXPECT_NEAR(c.integral("Electric Potential") / integralWithoutOrder(c, "Electric Potential"), 1.0, 1e-13);
}

INSTANTIATE_TEST_SUITE_P(
    AffineTetrahedra, ExactOrders,
    testing::Values(
        // E = (−2, 1, −3): ½ · 14 · (½ · 1 + ½ · 4).
        PolynomialRow{"FirstOrder", 1, [](fem::Vector const& x) { return 1 + 2 * x(0) - x(1) + 3 * x(2); },
                      0.5 * 14 * 2.5, 1, 0, 0},
        // E = −(2x, z, y): per layer [a, b] ∫ E·E = 4(b³ − a³)/3 + 2(b − a)/3, ½ and 3/2.
        PolynomialRow{"SecondOrder", 2, [](fem::Vector const& x) { return x(0) * x(0) + x(1) * x(2); },
                      0.5 * (0.5 + 4 * 1.5), 2, 1, 2}),
    [](testing::TestParamInfo<PolynomialRow> const& info) { return info.param.label; });

struct UnknownRow {
    std::string label;
    std::function<fem::Mesh()> mesh;
    std::string permittivity; // an expression in F/m, or empty for εr 1
    int potentialOrder, fieldOrder;
};

void PrintTo(UnknownRow const& row, std::ostream* out) {
    *out << row.label;
}

class UnknownOrders : public testing::TestWithParam<UnknownRow> {};

TEST_P(UnknownOrders, KeepTheRuleOfAnEngineWithoutAnOrder) {
    UnknownRow const& row = GetParam();
    Case c(row.mesh());
    auto model = c.model();
    if (row.permittivity.empty()) {
        model->addMaterial(Case::material("vacuum", {1}, 1.0));
    } else {
        model->addMaterial(std::make_shared<ElectrostaticMaterial>(
            "varying", Marker(Where::Volume, {1}),
            std::make_shared<ElectricPermittivityMethodFunction>(
                std::make_shared<CffExpressionScalar>(row.permittivity))));
    }
    ground(*model);
    c.start(model);
    setPotential(*model, [](fem::Vector const& x) { return x(0); });

    EXPECT_EQ(scalarOrder(c, "Electric Potential"), row.potentialOrder);
    EXPECT_EQ(vectorOrder(c, "Electric Field"), row.fieldOrder);
    EXPECT_EQ(vectorOrder(c, "Electric Displacement Field"), -1);
    EXPECT_EQ(scalarOrder(c, "Electric Energy Density"), -1);
    fem::Geometry::Type const geometry = c.sim.mesh().GetElementGeometry(0);
    EXPECT_GE(reportRulePoints(c, "Electric Energy Density"), fem::IntRules.Get(geometry, 5).GetNPoints());

    // E = (−1, 0, 0): the energy density is ½ ε, integrated as before.
    double const report = c.integral("Electric Energy Density");
    EXPECT_NEAR(report / integralWithoutOrder(c, "Electric Energy Density"), 1.0, 1e-13);
    if (row.permittivity.empty()) {
        EXPECT_NEAR(report / (0.5 * eps0), 1.0, 1e-12);
    }
}

fem::Mesh tetrahedra() {
    return slab(2, [](int) { return 1; }, true);
}

fem::Mesh curvedTetrahedra() {
    fem::Mesh mesh = tetrahedra();
    mesh.SetCurvature(2);
    return mesh;
}

fem::Mesh hexahedra() {
    return slab(2, [](int) { return 1; });
}

INSTANTIATE_TEST_SUITE_P(
    Electrostatics, UnknownOrders,
    testing::Values(
        // ε varying in space (1 + x, relative) or with the field's own potential: no order stated.
        UnknownRow{"PermittivityVaryingInSpace", tetrahedra, "8.8541878128e-12 * (1 + {Position}.x)", 1, 0},
        UnknownRow{"PermittivityOfThePotential", tetrahedra, "8.8541878128e-12 * (1 + {Electric Potential}^2)", 1, 0},
        // Second-order geometry: ∇φ is rational in the element's coordinates.
        UnknownRow{"SecondOrderMesh", curvedTetrahedra, "", -1, -1},
        // Trilinear maps, and tensor rules that do not integrate the total degree.
        UnknownRow{"Hexahedra", hexahedra, "", -1, -1}),
    [](testing::TestParamInfo<UnknownRow> const& info) { return info.param.label; });

} // namespace electrostatic_output_order_test
