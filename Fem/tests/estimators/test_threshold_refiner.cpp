// ThresholdRefiner: which elements a hand-made error vector marks under each setting, the stop
// conditions, and refinement through the mesh.
#include "Fem/tests/estimators/estimators_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace fem::test {
namespace {

// Returning a std::vector lets EXPECT_EQ compare the marks with a literal list in one step, order
// included, and print both lists when they differ.
std::vector<int> Indices(const Array<Refinement>& marks) {
    std::vector<int> out;
    for (int k = 0; k < marks.Size(); k++)
        out.push_back(marks[k].index);
    return out;
}

// The expected threshold is the larger of the local goal and the fraction times a norm of the
// errors, and only errors strictly above it are marked. An infinite exponent takes the largest
// error, a finite p the mean (Σ η^p / N)^(1/p). For p = 1 that is 23/7 ≈ 3.29, so 4, 8 and 5 are
// marked; for p = 2 it is √17 ≈ 4.12, which leaves out the 4.
TEST(ThresholdRefiner, MarksElementsAboveTheThreshold) {
    const double inf = std::numeric_limits<double>::infinity();
    // ‖η‖_∞ = 8, ‖η‖_1 = 23, ‖η‖_2 = √119.
    const Vector eta({1.0, 4.0, 2.0, 8.0, 3.0, 5.0, 0.0});
    struct Case {
        const char* name;
        double fraction, norm_p, local_goal;
        double threshold;
        std::vector<int> marked;
    };
    const Case cases[] = {
        {"defaults", 0.5, inf, 0.0, 4.0, {3, 5}}, // 4 itself is not above 4
        {"fraction 0.25", 0.25, inf, 0.0, 2.0, {1, 3, 4, 5}},
        {"fraction 1", 1.0, inf, 0.0, 8.0, {}},
        {"fraction 0", 0.0, inf, 0.0, 0.0, {0, 1, 2, 3, 4, 5}}, // zero error is not above 0
        {"p = 1", 1.0, 1.0, 0.0, 23.0 / 7.0, {1, 3, 5}},
        {"p = 2", 1.0, 2.0, 0.0, std::sqrt(119.0 / 7.0), {3, 5}},
        {"p = 2, fraction 0.5", 0.5, 2.0, 0.0, 0.5 * std::sqrt(119.0 / 7.0), {1, 3, 4, 5}},
        {"local goal above the fraction", 0.1, inf, 6.0, 6.0, {3}},
        {"local goal below the fraction", 0.5, inf, 1.5, 4.0, {3, 5}},
    };
    // One segment per error value, because the refiner throws when the two counts differ.
    Mesh mesh = Mesh::MakeCartesian1D(eta.Size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixedEstimator est(eta);
        ThresholdRefiner refiner(est);
        refiner.SetTotalErrorFraction(c.fraction);
        refiner.SetTotalErrorNormP(c.norm_p);
        refiner.SetLocalErrorGoal(c.local_goal);
        Array<Refinement> marks({Refinement(42), Refinement(43)}); // filled afresh
        refiner.MarkWithoutRefining(mesh, marks);
        EXPECT_EQ(Indices(marks), c.marked);
        for (int k = 0; k < marks.Size(); k++)
            EXPECT_EQ(marks[k].ref_type, Refinement::XYZ);
        // The tolerance is relative, so for the case with fraction 0 it is zero as well and the
        // threshold must be exactly 0.
        EXPECT_NEAR(refiner.GetThreshold(), c.threshold, 1e-14 * c.threshold);
        EXPECT_EQ(refiner.GetNumMarkedElements(), long(c.marked.size()));
        EXPECT_EQ(mesh.GetNE(), eta.Size()); // the mesh is untouched
    }
}

// With the default norm the total error is the largest entry, 8. Both limits are inclusive: a goal
// of 8.0 stops and 7.9 does not, and six elements stop at a limit of 6 but not at 7. A goal of 0
// cannot be met by these positive errors, so it leaves the element limit to decide alone.
TEST(ThresholdRefiner, StopConditions) {
    const Vector eta({1.0, 4.0, 2.0, 8.0, 3.0, 5.0});
    struct Case {
        const char* name;
        double total_goal;
        long max_elements;
        bool stops;
    };
    const Case cases[] = {
        {"no limits", 0.0, std::numeric_limits<long>::max(), false},
        {"total error at the goal", 8.0, std::numeric_limits<long>::max(), true},
        {"total error just above the goal", 7.9, std::numeric_limits<long>::max(), false},
        {"as many elements as allowed", 0.0, 6, true},
        {"one element below the limit", 0.0, 7, false},
    };
    Mesh mesh = Mesh::MakeCartesian1D(eta.Size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixedEstimator est(eta);
        ThresholdRefiner refiner(est);
        refiner.SetTotalErrorGoal(c.total_goal);
        refiner.SetMaxElements(c.max_elements);
        Array<Refinement> marks;
        refiner.MarkWithoutRefining(mesh, marks);
        // A stop leaves the list empty even though elements 3 and 5 lie above the default
        // threshold of 4.
        EXPECT_EQ(Indices(marks), (c.stops ? std::vector<int>{} : std::vector<int>{3, 5}));
        if (c.stops) {
            // Apply stops without refining (a refinement of this segment mesh would throw).
            EXPECT_TRUE(refiner.Apply(mesh));
            EXPECT_TRUE(refiner.Stop());
            EXPECT_FALSE(refiner.Refined());
            EXPECT_EQ(refiner.GetActionInfo(), MeshOperator::STOP);
        }
    }
}

TEST(ThresholdRefiner, ReadsTheEstimatorEachTimeAndResetsIt) {
    const Vector eta({1.0, 4.0, 2.0});
    Mesh mesh = Mesh::MakeCartesian1D(3);
    FixedEstimator est(eta);
    ThresholdRefiner refiner(est);
    Array<Refinement> marks;
    refiner.MarkWithoutRefining(mesh, marks);
    refiner.MarkWithoutRefining(mesh, marks);
    // Two markings on an unchanged mesh must ask the estimator twice: the refiner may not reuse
    // errors from an earlier call.
    EXPECT_EQ(est.calls, 2);
    refiner.Reset();
    EXPECT_EQ(est.resets, 1);
    // The last marking had left one marked element (4 is above the threshold 2, the other 2 is
    // not), so these zeros do show that Reset clears the state.
    EXPECT_EQ(refiner.GetNumMarkedElements(), 0);
    EXPECT_EQ(refiner.GetThreshold(), 0.0);
}

// The threshold is 4.5, which marks elements 1 and 2. Flags are looked up by element number, not
// by position in the mark list: the first mark must carry Y from element 1, while a lookup by
// position would give X.
TEST(ThresholdRefiner, AnisotropicFlagsBecomeRefinementTypes) {
    const Vector eta({1.0, 9.0, 7.0, 2.0});
    const Array<int> flags({Refinement::X, Refinement::Y, Refinement::XY, Refinement::X});
    Mesh mesh = Mesh::MakeCartesian2D(2, 2, Element::QUADRILATERAL);
    FixedAnisotropicEstimator est(eta, flags);
    ThresholdRefiner refiner(est);
    Array<Refinement> marks;
    refiner.MarkWithoutRefining(mesh, marks);
    ASSERT_EQ(Indices(marks), (std::vector<int>{1, 2}));
    EXPECT_EQ(marks[0].ref_type, Refinement::Y);
    EXPECT_EQ(marks[1].ref_type, Refinement::XY);
}

TEST(ThresholdRefiner, RefusesBadInput) {
    Mesh mesh = Mesh::MakeCartesian1D(4);
    FixedEstimator est(Vector({1.0, 2.0, 3.0}));
    ThresholdRefiner refiner(est);
    Array<Refinement> marks;
    try {
        refiner.MarkWithoutRefining(mesh, marks);
        FAIL() << "expected an error";
    } catch (const ErrorException& e) {
        EXPECT_NE(std::string(e.what()).find("gives 3 local errors for a mesh of 4 elements"),
                  std::string::npos)
            << e.what();
    }
    // A NaN compares false with everything, so without an explicit check such an element would
    // just never be marked. The message has to name the element at fault.
    FixedEstimator broken(Vector({1.0, std::nan(""), 3.0, 2.0}));
    ThresholdRefiner on_broken(broken);
    try {
        on_broken.MarkWithoutRefining(mesh, marks);
        FAIL() << "expected an error";
    } catch (const ErrorException& e) {
        EXPECT_NE(std::string(e.what()).find("the local error of element 1 is nan, expected a finite value"),
                  std::string::npos)
            << e.what();
    }
    // The exponent must be positive, and the setter itself refuses other values, before any
    // marking takes place.
    EXPECT_THROW(refiner.SetTotalErrorNormP(0.0), ErrorException);
    EXPECT_THROW(refiner.SetTotalErrorNormP(-2.0), ErrorException);
}

TEST(ThresholdRefiner, ApplyHandsTheMarksToTheMesh) {
    // Quadrilaterals refine locally through a non-conforming mesh: the two elements with the large
    // errors become four each, in place, and the others keep their size.
    Mesh quads = Mesh::MakeCartesian2D(2, 2, Element::QUADRILATERAL);
    FixedEstimator est(Vector({1.0, 9.0, 7.0, 2.0}));
    ThresholdRefiner refiner(est);
    refiner.Apply(quads);
    // Two untouched elements plus two times four children make 10.
    ASSERT_EQ(quads.GetNE(), 10);
    ASSERT_TRUE(quads.Nonconforming());
    std::vector<int> depths;
    for (int e = 0; e < quads.GetNE(); e++)
        depths.push_back(quads.ncmesh->GetElementDepth(e));
    // Element 0 stays first, the children of elements 1 and 2 fill places 1 to 8, and the old
    // element 3 moves to place 9.
    EXPECT_EQ(depths, std::vector<int>({0, 1, 1, 1, 1, 1, 1, 1, 1, 0}));
}

} // namespace
} // namespace fem::test
