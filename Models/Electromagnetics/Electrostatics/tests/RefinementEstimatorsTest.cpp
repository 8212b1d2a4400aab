// The L2 Zienkiewicz–Zhu estimator, the electrostatics mesh refiner's marking and settings, and the
// Fichera corner flux.
#include "Models/Electromagnetics/Electrostatics/CffFicheraBoundary.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsMeshRefiner.hpp"
#include "Models/Electromagnetics/Electrostatics/L2ZienkiewiczZhuEstimator.hpp"

#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Fem/fem/bilininteg_h1.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Fem/mesh/mesh_operators.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

using ostrel::Electromagnetics::Electrostatics::CffFicheraBoundary;
using ostrel::Refinement::L2ZienkiewiczZhuEstimator;
using Strategy = ElectrostaticsMeshRefiner::RefinementStrategy;

namespace {

using Field = std::function<double(fem::Vector const&)>;

/// An H1 solution of order p on the unit cube (tetrahedra, n cells per direction) interpolating u.
struct Solution {
    // The grid function is usable as soon as construction ends: the mesh is cut first, the space
    // is built on it, and projection then sets the degrees of freedom to the nodal values of u, so
    // a polynomial u of degree p or less is represented exactly up to rounding.
    Solution(int n, int p, Field u)
        : mesh(fem::Mesh::MakeCartesian3D(n, n, n, fem::Element::TETRAHEDRON)), space(&mesh, p, 3, 1, 1, 0),
          gf(&space) {
        fem::FunctionCoefficient coefficient(std::move(u));
        gf.ProjectCoefficient(coefficient);
    }
    // The declaration order is the construction order and must stay: the space takes the address
    // of the mesh and the grid function that of the space. A copied Solution would still point
    // into the original one.
    fem::Mesh mesh;
    FeSpaceHOne space;
    fem::GridFunction gf;
};

/// The L2 estimator with its own spaces; `smoothRT` picks Raviart–Thomas of order p − 1 or vector H1 of order
/// p.
struct L2Estimate {
    // Both arms of the conditional need a common type, so the Raviart–Thomas arm is converted to
    // the base pointer explicitly and the H1 arm follows implicitly. The estimator works on the
    // grid function of s, so s has to outlive this object.
    L2Estimate(Solution& s, int p, bool smoothRT)
        : flux(&s.mesh, p, 3, 3, 0),
          smooth(smoothRT ? std::unique_ptr<fem::FiniteElementSpace>(
                                std::make_unique<FeSpaceHDiv>(&s.mesh, p - 1, 3, 1, 0))
                          : std::make_unique<FeSpaceHOne>(&s.mesh, p, 3, 3, 1, 0)),
          estimator(integrator, s.gf, flux, *smooth) {}
    // The integrator's initialiser uses this coefficient, and the estimator in turn uses the
    // integrator and both spaces. That is why the coefficient comes first and the estimator last.
    fem::ConstantCoefficient permittivity{4.0};
    fem::DiffusionIntegrator integrator{permittivity};
    FeSpaceLTwo flux;
    std::unique_ptr<fem::FiniteElementSpace> smooth;
    L2ZienkiewiczZhuEstimator estimator;
};

// Distance from the origin; it reads three coordinates, so it is meant for points of a 3D mesh
// only.
double radius(fem::Vector const& x) {
    return std::sqrt(x(0) * x(0) + x(1) * x(1) + x(2) * x(2));
}

} // namespace

// When the discrete flux already lies in the smoothing space, smoothing reproduces it and the
// difference that the estimator measures vanishes up to rounding.
TEST(L2ZienkiewiczZhuEstimator, FluxesInTheSmoothSpaceGiveNoError) {
    struct Case {
        int order;
        bool smoothRT;
        Field u;
        char const* label;
    };
    // The linear u has the constant gradient (2, −1, 3), which RT0 and vector H1 of order 1 both
    // contain. The quadratic u has the gradient (2x, z, y − 1), linear in each component and so
    // contained in RT1 and in vector H1 of order 2.
    std::vector<Case> const cases = {
        {1, true, [](fem::Vector const& x) { return 1.0 + 2.0 * x(0) - x(1) + 3.0 * x(2); }, "linear, RT0"},
        {1, false, [](fem::Vector const& x) { return 1.0 + 2.0 * x(0) - x(1) + 3.0 * x(2); },
         "linear, vector H1"},
        {2, true, [](fem::Vector const& x) { return x(0) * x(0) + x(1) * x(2) - x(2); }, "quadratic, RT1"},
        {2, false, [](fem::Vector const& x) { return x(0) * x(0) + x(1) * x(2) - x(2); },
         "quadratic, vector H1"},
    };
    for (Case const& c : cases) {
        Solution s(2, c.order, c.u);
        L2Estimate e(s, c.order, c.smoothRT);
        EXPECT_EQ(e.estimator.GetTotalError(), 0.0) << c.label; // nothing computed yet
        fem::Vector const& errors = e.estimator.GetLocalErrors();
        ASSERT_EQ(errors.Size(), s.mesh.GetNE()) << c.label;
        double sum = 0.0;
        for (int i = 0; i < errors.Size(); ++i) {
            EXPECT_LT(errors(i), 1e-9) << c.label << ", element " << i;
            sum += errors(i);
        }
        // The total is the plain sum of the local errors, not the root of a sum of squares.
        EXPECT_DOUBLE_EQ(e.estimator.GetTotalError(), sum) << c.label;
    }
}

// The estimator recomputes on a changed mesh or after Reset, not on changed solution values;
// whoever alters the solution on the same mesh has to call Reset.
TEST(L2ZienkiewiczZhuEstimator, ComputesOncePerMeshUntilReset) {
    Solution s(2, 1, [](fem::Vector const& x) { return x(0) + x(1); });
    L2Estimate e(s, 1, true);
    // A copy, so that the values of the first computation survive the later calls and can be
    // compared with them.
    fem::Vector const first(e.estimator.GetLocalErrors());
    EXPECT_LT(first.Normlinf(), 1e-9);

    fem::FunctionCoefficient bent([](fem::Vector const& x) { return x(0) * x(0) * x(1); });
    // The projection overwrites the values in place and leaves the mesh alone. The P1 interpolant
    // of x²y has a gradient that jumps between elements, so a real recomputation cannot give zero.
    s.gf.ProjectCoefficient(bent);
    fem::Vector const cached(e.estimator.GetLocalErrors()); // same mesh: the old values
    for (int i = 0; i < cached.Size(); ++i)
        EXPECT_EQ(cached(i), first(i));

    e.estimator.Reset();
    fem::Vector const fresh(e.estimator.GetLocalErrors());
    // The bound is a million times the 1e-9 allowed for the linear solution, so rounding cannot be
    // mistaken for a recomputed error.
    EXPECT_GT(fresh.Normlinf(), 1e-3);
}

TEST(L2ZienkiewiczZhuEstimator, TotalErrorFallsWithTheMeshSizeForASmoothSolution) {
    // η = ∫|σ* − ∇u_h| is of the order of the flux error, O(h) for P1.
    Field const u = [](fem::Vector const& x) { return std::sin(x(0)) * std::exp(x(1)) + x(2) * x(2); };
    std::vector<double> totals;
    // The coarse mesh has to come first, because the rate below divides the first total by the
    // second.
    for (int n : {2, 4}) {
        Solution s(n, 1, u);
        L2Estimate e(s, 1, false);
        // Called for its effect: the total reads 0 until the local errors have been computed.
        e.estimator.GetLocalErrors();
        totals.push_back(e.estimator.GetTotalError());
    }
    // Going from 2 to 4 cells per direction halves h, so the base-2 logarithm of the ratio is the
    // order: totals of 0.2 and 0.1 would give 1. The window from 0.8 to 1.4 admits ratios of about
    // 1.74 to 2.64.
    double const rate = std::log2(totals[0] / totals[1]);
    EXPECT_GT(rate, 0.8) << totals[0] << " " << totals[1];
    EXPECT_LT(rate, 1.4) << totals[0] << " " << totals[1];
}

TEST(ElectrostaticsMeshRefiner, FractionOutsideZeroToOneIsRefusedAtConstruction) {
    double const nan = std::numeric_limits<double>::quiet_NaN();
    // This refiner lives through the whole loop, so each refused setter call is checked against
    // the same valid 0.5.
    ElectrostaticsMeshRefiner refiner(Strategy::Kelly, 0.5, true);
    // The value 1 + 1e-12 shows that the upper bound has no tolerance. NaN compares false with
    // everything, so a check of the form "below 0 or above 1" would let it through.
    for (double fraction : {-0.1, 1.0 + 1e-12, 2.0, 1e300, nan}) {
        try {
            ElectrostaticsMeshRefiner const refused(Strategy::Kelly, fraction, true);
            ADD_FAILURE() << "fraction " << fraction << " accepted";
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), "Refinement fraction should be a positive number less than 1.");
        }
        // The setter and the restore take the constructor's check, and a refused value changes nothing.
        EXPECT_THROW(refiner.setRefinementFraction(fraction), std::runtime_error) << fraction;
        EXPECT_EQ(refiner.getRefinementFraction(), 0.5);
        Properties saved;
        refiner.save(saved);
        // Only the fraction is spoilt in an otherwise complete set of saved properties, so the
        // exception can be put down to it.
        saved.getJson()["RefinementFraction"] = fraction;
        EXPECT_THROW(ElectrostaticsMeshRefiner{saved}, std::runtime_error) << fraction;
    }
    // Both ends of the interval are accepted, and the setter agrees with the constructor on them.
    for (double fraction : {0.0, 0.5, 1.0}) {
        EXPECT_EQ(ElectrostaticsMeshRefiner(Strategy::Kelly, fraction, true).getRefinementFraction(),
                  fraction);
        refiner.setRefinementFraction(fraction);
        EXPECT_EQ(refiner.getRefinementFraction(), fraction);
    }
}

TEST(ElectrostaticsMeshRefiner, SavesWhatItsPropertiesConstructorReads) {
    // 0.25 is exact in binary, so the comparison after the round trip can ask for equality.
    ElectrostaticsMeshRefiner const refiner(Strategy::LSZienkiewiczZhu, 0.25, false);
    Properties saved;
    refiner.save(saved);
    EXPECT_EQ(saved.getJson()["ClassName"], "electromagnetics.electrostatics.ElectrostaticsMeshRefiner");
    EXPECT_EQ(saved.getJson()["RefinementStrategy"], "LSZienkiewiczZhu");
    // Restoring by class name also exercises the registration with the serialization factory. The
    // cast yields null for an object of another type, and the assertion below stops the test
    // before it is dereferenced.
    auto const restored = std::dynamic_pointer_cast<ElectrostaticsMeshRefiner>(
        Serialization::create("electromagnetics.electrostatics.ElectrostaticsMeshRefiner", saved));
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->getRefinementStrategy(), Strategy::LSZienkiewiczZhu);
    EXPECT_EQ(restored->getRefinementFraction(), 0.25);
    EXPECT_FALSE(restored->getSmoothRT());

    Properties unknown(saved.getJson());
    unknown.getJson()["RefinementStrategy"] = "Residual";
    try {
        ElectrostaticsMeshRefiner const bad(unknown);
        ADD_FAILURE() << "unknown strategy accepted";
    } catch (std::exception const& e) {
        // The message has to quote the offending value, so that a user can find it in the saved
        // properties.
        EXPECT_NE(std::string(e.what()).find("'Residual'"), std::string::npos) << e.what();
    }
    Properties missing(saved.getJson());
    // A missing key is an error and does not fall back to a default.
    missing.getJson().erase("SmoothRT");
    EXPECT_THROW(ElectrostaticsMeshRefiner{missing}, std::exception);
}

TEST(ElectrostaticsMeshRefiner, MarksExactlyTheElementsAboveTheFractionOfTheLargestErrorWorstFirst) {
    // The corner singularity r^½ at the origin: the errors concentrate around that vertex.
    Solution s(3, 1, [](fem::Vector const& x) { return std::sqrt(radius(x)); });
    fem::ConstantCoefficient permittivity(2.0);
    fem::DiffusionIntegrator integrator(permittivity);
    FeSpaceLTwo flux(&s.mesh, 1, 3, 3, 0);
    // Order 0 is p − 1 for the P1 solution, the Raviart–Thomas space that matches the smoothRT =
    // true given to the refiners below.
    FeSpaceHDiv rt(&s.mesh, 0, 3, 1, 0);

    // The factories capture the test's locals by reference, so that each strategy's reference
    // estimator is built when its turn comes and works on the same solution as the refiner.
    struct Case {
        Strategy strategy;
        std::function<std::unique_ptr<fem::ErrorEstimator>()> reference;
    };
    std::vector<Case> const cases = {
        {Strategy::L2ZienkiewiczZhu,
         [&] { return std::make_unique<L2ZienkiewiczZhuEstimator>(integrator, s.gf, flux, rt); }},
        {Strategy::LSZienkiewiczZhu,
         [&] { return std::make_unique<fem::LSZienkiewiczZhuEstimator>(integrator, s.gf); }},
        {Strategy::Kelly, [&] { return std::make_unique<fem::KellyErrorEstimator>(integrator, s.gf, flux); }},
    };
    for (Case const& c : cases) {
        auto reference = c.reference();
        fem::Vector const errors(reference->GetLocalErrors());
        double const largest = errors.Normlinf();
        // With a largest error of zero the threshold would be zero too, no element would be
        // expected, and the comparisons would prove nothing.
        ASSERT_GT(largest, 0.0);
        // Fraction 0 expects every element with a nonzero error, and fraction 1 expects none,
        // since no error exceeds the largest.
        for (double fraction : {0.0, 0.3, 0.8, 1.0}) {
            std::string const label =
                fmt::format("strategy {}, fraction {}", static_cast<int>(c.strategy), fraction);
            ElectrostaticsMeshRefiner const refiner(c.strategy, fraction, true);
            fem::Array<fem::Refinement> marks;
            marks.Append(fem::Refinement(7)); // another model's mark stays first
            refiner.markElements(marks, s.mesh, integrator, s.gf, 1);

            std::set<int> expected;
            // The comparison is strict: with a largest error of 0.2 and a fraction of 0.5 the
            // threshold is 0.1, and an element at exactly 0.1 stays unmarked.
            for (int i = 0; i < errors.Size(); ++i)
                if (errors(i) > fraction * largest) expected.insert(i);
            // Together with the comparison of the sets below, the count rules out an element
            // marked twice, which a set alone would hide.
            ASSERT_EQ(marks.Size(), 1 + static_cast<int>(expected.size())) << label;
            EXPECT_EQ(marks[0].index, 7) << label;
            std::set<int> got;
            for (int k = 1; k < marks.Size(); ++k) {
                got.insert(marks[k].index);
                if (k > 1) {
                    // Equal errors may come in either order, so the sequence only has to be
                    // non-increasing.
                    EXPECT_GE(errors(marks[k - 1].index), errors(marks[k].index)) << label;
                }
            }
            EXPECT_EQ(got, expected) << label;
        }
    }
}

TEST(ElectrostaticsMeshRefiner, NoRefinementLeavesTheMarksAsTheyWere) {
    Solution s(2, 1, [](fem::Vector const& x) { return std::sqrt(radius(x)); });
    fem::DiffusionIntegrator integrator;
    // With fraction 0 the other strategies mark every element that has an error, so an unchanged
    // list here is due to the strategy alone.
    ElectrostaticsMeshRefiner const refiner(Strategy::NoRefinement, 0.0, true);
    fem::Array<fem::Refinement> marks;
    marks.Append(fem::Refinement(3));
    refiner.markElements(marks, s.mesh, integrator, s.gf, 1);
    ASSERT_EQ(marks.Size(), 1);
    EXPECT_EQ(marks[0].index, 3);
}

TEST(ElectrostaticsMeshRefiner, AnUnknownStrategyIsRefusedBeforeMarking) {
    Solution s(1, 1, [](fem::Vector const& x) { return x(0); });
    fem::DiffusionIntegrator integrator;
    // Construction accepts the out-of-range strategy; the refusal comes from markElements.
    ElectrostaticsMeshRefiner const refiner(static_cast<Strategy>(9), 0.5, true);
    fem::Array<fem::Refinement> marks;
    try {
        refiner.markElements(marks, s.mesh, integrator, s.gf, 1);
        ADD_FAILURE() << "unknown strategy accepted";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "Unknown error estimator type");
    }
    EXPECT_EQ(marks.Size(), 0);
}

TEST(CffFicheraBoundary, GivesTheGradientOfRToTheLambda) {
    // The cube [0, 4]³ as one hexahedron: reference (ξ, η, ζ) is the point 4(ξ, η, ζ).
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(1, 1, 1, fem::Element::HEXAHEDRON, 4.0, 4.0, 4.0);
    struct Case {
        // The field is ∇r^λ = λ·r^(λ−2)·x. For λ = 0.5 at (0, 0, 4) that is 0.5 · 4^(−1.5) · 4 =
        // 0.25 along z. At the origin the power is infinite and x is zero, a product that would be
        // NaN without a special case.
        double lambda;
        double ref[3];
        double expected[3];
    };
    double const s3 = 1.0 / std::sqrt(3.0);
    std::vector<Case> const cases = {
        {0.5, {0.25, 0.0, 0.0}, {0.5, 0.0, 0.0}},  // (1, 0, 0)
        {0.5, {0.0, 0.0, 1.0}, {0.0, 0.0, 0.25}},  // (0, 0, 4)
        {1.0, {0.25, 0.25, 0.25}, {s3, s3, s3}},   // the unit vector
        {2.0, {0.25, 0.5, 0.75}, {2.0, 4.0, 6.0}}, // 2x
        {0.0, {0.25, 0.5, 0.75}, {0.0, 0.0, 0.0}},
        {0.5, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}}, // the corner itself: zero, not NaN
    };
    for (Case const& c : cases) {
        // The CffFicheraBoundary is a temporary that is gone after this statement, so the engine
        // has to carry λ by itself.
        auto const engine = CffFicheraBoundary(c.lambda).getEngine();
        fem::ElementTransformation* T = mesh.GetElementTransformation(0);
        fem::IntegrationPoint ip;
        ip.Set3(c.ref[0], c.ref[1], c.ref[2]);
        T->SetIntPoint(&ip);
        fem::Vector value;
        // Eval is not a const member, while getEngine hands out a const engine; hence the cast.
        // The vector arrives empty, and its size is checked before it is indexed.
        const_cast<fem::VectorCoefficient&>(*engine).Eval(value, *T, ip);
        ASSERT_EQ(value.Size(), 3);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(value(k), c.expected[k], 1e-14) << "lambda " << c.lambda << ", component " << k;
    }
    CffFicheraBoundary const fichera(0.5);
    EXPECT_EQ(fichera.getName(), "CffFicheraBoundary");
    EXPECT_EQ(fichera.getEngineType(), CffEngineValueType::Vector);
    EXPECT_EQ(fichera.getFieldSupport(), FieldSupport::Continuous);
}

// On a 2D mesh the position has two coordinates, yet the result keeps three components, the third
// exactly zero. With λ = 1 the field is x/r, here (3, 4)/5 = (0.6, 0.8).
TEST(CffFicheraBoundary, OnAPlanarMeshReadsTwoCoordinates) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian2D(1, 1, fem::Element::QUADRILATERAL, false, 4.0, 4.0);
    fem::ElementTransformation* T = mesh.GetElementTransformation(0);
    fem::IntegrationPoint ip;
    ip.Set2(0.75, 1.0); // (3, 4): r = 5
    T->SetIntPoint(&ip);
    fem::Vector value;
    const_cast<fem::VectorCoefficient&>(*CffFicheraBoundary(1.0).getEngine()).Eval(value, *T, ip);
    ASSERT_EQ(value.Size(), 3);
    EXPECT_NEAR(value(0), 0.6, 1e-15);
    EXPECT_NEAR(value(1), 0.8, 1e-15);
    EXPECT_EQ(value(2), 0.0);
}
