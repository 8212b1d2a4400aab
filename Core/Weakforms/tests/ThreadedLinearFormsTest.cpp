/*
 * Assembles load vectors through the weak-form manager's threaded path and compares them with the
 * library's serial linear form. A manager is built on a space and given loads with addForm; the
 * field then holds one linear form, into which assembleThreadedLinearForms writes. That vector is
 * shared between calls, so it is cleared before each run that is compared. The checks ask for the
 * same bits on any tested thread count, for loads that stay within their marked region, and for an
 * untouched vector when an element's load throws.
 */
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Machine/Threads.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Core/Weakforms/tests/WeakFormsTestSupport.hpp"
#include "Fem/fem/linearform.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace threaded_linear_forms_test {

namespace {

using namespace ostrel::Core::WeakForms;
using Load = GeneralLinearForm<fem::DomainLFIntegrator, 0, false>;
using GradLoad = GeneralLinearForm<fem::DomainLFGradIntegrator, 2, false>;
using BoundaryLoad = GeneralLinearForm<fem::BoundaryLFIntegrator, 0, false>;
using EdgeLoad = GeneralLinearForm<fem::VectorFEDomainLFIntegrator, 0, false>;

/// A smooth non-polynomial load, safe from several threads.
struct Wave : ostrel::ScalarEngine<Wave> {
    double evaluate(fem::ElementTransformation& T, const fem::IntegrationPoint& ip) const {
        // The point lives in a local vector and the engine has no members, so evaluations running
        // at the same time share nothing through it.
        fem::Vector x(3);
        T.Transform(ip, x);
        return std::sin(3.0 * x(0)) * std::exp(x(1)) + x(2) * x(2);
    }
};

/// Fails on the elements of one attribute.
struct FailsOn : ostrel::ScalarEngine<FailsOn> {
    explicit FailsOn(int attribute) : attribute(attribute) {}
    double evaluate(fem::ElementTransformation& T, const fem::IntegrationPoint&) const {
        // The text starts with a fixed phrase that the failure test looks for; the element number
        // behind it depends on which element fails first.
        if (T.Attribute == attribute)
            throw std::runtime_error("load failed on element " + std::to_string(T.ElementNo));
        return 1.0;
    }
    int attribute;
};

class ThreadedLoads : public testing::Test {
protected:
    weakformtest::H1Setup setup{4, true, 2};
    Marker all{Where::Volume, true};
    Marker left{Where::Volume, {1}};
    Marker right{Where::Volume, {2}};
    Marker bottom{Where::Boundary, {1}};
    std::shared_ptr<const fem::Coefficient> wave = std::make_shared<Wave>();
    std::shared_ptr<const fem::VectorCoefficient> flux =
        std::make_shared<fem::VectorConstantCoefficient>(fem::Vector({1.0, -2.0, 0.5}));

    fem::Vector assembleWithThreads(WeakFormField& field, int threads) {
        const int before = omp_get_max_threads();
        omp_set_num_threads(threads);
        // Clearing first leaves only the threaded forms' part in the result, with nothing left
        // over from the run before.
        field.getLinearForm() = 0.0;
        field.assembleThreadedLinearForms();
        omp_set_num_threads(before);
        // Returns a copy, because the next call overwrites the field's own vector while the caller
        // still compares against this one.
        return fem::Vector(field.getLinearForm());
    }
};

TEST_F(ThreadedLoads, BitIdenticalForAnyThreadCountAndEqualToTheLibraryAssembly) {
    WeakFormManager manager(setup.space, AssemblyType::Legacy, false, MatrixType::General, false);
    auto& field = manager.getField(0);
    // One load covers the whole box and the other only the left region, so the elements on the
    // left receive two contributions and those on the right one.
    manager.addForm<Load>("f", all, wave);
    manager.addForm<GradLoad>("g", left, flux);
    ASSERT_EQ(field.getThreadedLinearForms().size(), 2u);

    // The run on one thread sets the reference. Floating-point sums depend on their order, so
    // equal bits on 2 and 8 threads mean that the contributions are added in an order that does
    // not depend on how the elements are shared out.
    const fem::Vector one = assembleWithThreads(field, 1);
    for (int threads : {2, 8}) {
        const fem::Vector many = assembleWithThreads(field, threads);
        ASSERT_EQ(many.Size(), one.Size());
        for (int i = 0; i < one.Size(); ++i)
            ASSERT_EQ(many(i), one(i)) << threads << " threads, dof " << i;
    }

    // The library's serial assembly of the same integrators.
    Load f("f", all, wave);
    GradLoad g("g", left, flux);
    fem::LinearForm reference(&setup.space);
    reference.AddDomainIntegrator(f.getIntegrator());
    // The library takes the marker as a non-const reference and keeps its address until Assemble,
    // so g has to stay alive up to there. The cast only satisfies that signature.
    reference.AddDomainIntegrator(g.getIntegrator(), const_cast<fem::Array<int>&>(g.getMarker().getMarker()));
    reference.Assemble();
    const fem::Vector& ref = reference;
    // The tolerance is scaled by the largest entry, so entries that nearly cancel are not held to
    // a relative precision they cannot have.
    const double scale = reference.Normlinf();
    ASSERT_GT(scale, 0.0);
    for (int i = 0; i < one.Size(); ++i)
        EXPECT_NEAR(one(i), ref(i), 1e-14 * scale) << "dof " << i;
}

// On an edge space (dofs of either sign) with a load on one region only, so that the other region's elements
// hold nothing: the library's assembly of the integrator, bit for bit, on any number of threads.
TEST_F(ThreadedLoads, AnEdgeLoadOnOneRegionIsTheLibrarysOnAnyNumberOfThreads) {
    fem::ND_FECollection nd(1, 3);
    fem::FiniteElementSpace edges(&setup.mesh(), &nd);
    WeakFormManager manager(edges, AssemblyType::Legacy, false, MatrixType::General, false);
    auto& field = manager.getField(0);
    manager.addForm<EdgeLoad>("j", right, flux);
    ASSERT_EQ(field.getThreadedLinearForms().size(), 1u);

    EdgeLoad j("j", right, flux);
    fem::LinearForm reference(&edges);
    reference.AddDomainIntegrator(j.getIntegrator(), const_cast<fem::Array<int>&>(j.getMarker().getMarker()));
    reference.Assemble();
    const fem::Vector& ref = reference;
    ASSERT_GT(reference.Normlinf(), 0.0);
    // Counts the dofs that stay exactly zero. If there were none, the marker would not have kept
    // the load away from the other region and the comparison would say little.
    int untouched = 0;
    for (int i = 0; i < ref.Size(); ++i)
        untouched += ref(i) == 0.0;
    ASSERT_GT(untouched, 0) << "the left region's own edges hold nothing";
    for (int threads : {1, 3, 8}) {
        const fem::Vector many = assembleWithThreads(field, threads);
        ASSERT_EQ(many.Size(), ref.Size());
        for (int i = 0; i < ref.Size(); ++i)
            ASSERT_EQ(many(i), ref(i)) << threads << " threads, dof " << i;
    }
}

// The threads share out the covered elements only: with every element worth a thread of its own, a load
// on one region gives the library's vector bit for bit on 1, 2 and 8 threads, on tetrahedra and
// hexahedra, and the other region's own edges stay at +0.0.
TEST(ThreadedLoadsOnOneRegion, TheLibrarysVectorOnAnyNumberOfThreadsOnTetrahedraAndHexahedra) {
    // Put back whatever way the test leaves.
    struct Settings {
        // The setter returns the value in force before, which is kept here for the destructor. A
        // failing ASSERT returns from the test early, and the destructor still restores both
        // settings then.
        std::int64_t work = ostrel::Threads::set_min_work_per_thread(1);
        int threads = omp_get_max_threads();
        ~Settings() {
            omp_set_num_threads(threads);
            ostrel::Threads::set_min_work_per_thread(work);
        }
    } const settings;
    const auto flux = std::make_shared<fem::VectorConstantCoefficient>(fem::Vector({0.3, -1.0, 2.0}));
    for (const bool tets : {true, false}) {
        SCOPED_TRACE(tets ? "tetrahedra" : "hexahedra");
        weakformtest::H1Setup setup{3, tets, 1};
        fem::ND_FECollection nd(1, 3);
        fem::FiniteElementSpace edges(&setup.mesh(), &nd);
        const Marker left{Where::Volume, {1}};
        WeakFormManager manager(edges, AssemblyType::Legacy, false, MatrixType::General, false);
        auto& field = manager.getField(0);
        manager.addForm<EdgeLoad>("j", left, flux);
        EdgeLoad j("j", left, flux);
        fem::LinearForm reference(&edges);
        reference.AddDomainIntegrator(j.getIntegrator(),
                                      const_cast<fem::Array<int>&>(j.getMarker().getMarker()));
        reference.Assemble();
        const fem::Vector& ref = reference;
        ASSERT_GT(reference.Normlinf(), 0.0);
        for (const int threads : {1, 2, 8}) {
            omp_set_num_threads(threads);
            // This test does not use the fixture, so it clears and assembles by itself; the thread
            // count is restored once at the end by `settings`.
            field.getLinearForm() = 0.0;
            field.assembleThreadedLinearForms();
            const fem::Vector& got = field.getLinearForm();
            ASSERT_EQ(got.Size(), ref.Size());
            for (int i = 0; i < got.Size(); ++i) {
                ASSERT_EQ(got(i), ref(i)) << threads << " threads, dof " << i;
                // The comparison above takes −0.0 and +0.0 as equal, so the sign is checked apart.
                // A negative zero could come, for example, from flipping the sign of an empty edge
                // contribution.
                ASSERT_EQ(std::signbit(got(i)), std::signbit(ref(i))) << threads << " threads, dof " << i;
            }
        }
    }
}

TEST_F(ThreadedLoads, FormsOnDisjointMarkersAddUpToTheFormOnBoth) {
    WeakFormManager split(setup.space, AssemblyType::Legacy, false, MatrixType::General, false);
    split.addForm<Load>("f", left, wave);
    split.addForm<Load>("f", right, wave);
    WeakFormManager whole(setup.space, AssemblyType::Legacy, false, MatrixType::General, false);
    whole.addForm<Load>("f", all, wave);
    // Dofs on the interface collect one sum from each of the two forms, whereas the single form
    // adds all elements in one go. The results may therefore differ by rounding, and the check
    // allows for it.
    const fem::Vector a = assembleWithThreads(split.getField(0), 3);
    const fem::Vector b = assembleWithThreads(whole.getField(0), 3);
    for (int i = 0; i < a.Size(); ++i)
        EXPECT_NEAR(a(i), b(i), 1e-14 * b.Normlinf());

    WeakFormManager onlyLeft(setup.space, AssemblyType::Legacy, false, MatrixType::General, false);
    onlyLeft.addForm<Load>("f", left, wave);
    const fem::Vector l = assembleWithThreads(onlyLeft.getField(0), 3);
    // A dof of an element of the right half that is not shared with the left half gets nothing.
    fem::Array<int> dofs;
    int checked = 0;
    for (int e = 0; e < setup.mesh().GetNE(); ++e) {
        fem::Vector c;
        setup.mesh().GetElementCenter(e, c);
        // Only elements well inside the right half are looked at, away from those that touch the
        // interface and share dofs with the left.
        if (c(0) < 0.8) continue;
        setup.space.GetElementVDofs(e, dofs);
        for (int d : dofs) {
            // A dof with reversed orientation is stored as −1 − d: dof 4 appears as −5, and −1 −
            // (−5) gives 4 again.
            EXPECT_EQ(l(d < 0 ? -1 - d : d), 0.0);
            ++checked;
        }
    }
    // Without this the loop could skip every element and the test would pass without having
    // checked anything.
    EXPECT_GT(checked, 0);
}

TEST_F(ThreadedLoads, AnElementFailureReachesTheCallerAndLeavesTheLibraryPart) {
    WeakFormManager manager(setup.space, AssemblyType::Legacy, false, MatrixType::General, false);
    auto& field = manager.getField(0);
    manager.addForm<BoundaryLoad>("g", bottom, wave);
    // The load throws in region 2 only, so elements of region 1 may already have been computed
    // when it fails. Their contributions must not reach the vector.
    manager.addForm<Load>("f", all, std::make_shared<FailsOn>(2));
    // The boundary load is assembled by the library here, ahead of the threaded forms, and its
    // vector is copied as the state to be preserved.
    field.getLinearForm().Assemble();
    const fem::Vector library(field.getLinearForm());
    ASSERT_GT(library.Normlinf(), 0.0);
    for (int threads : {1, 4}) {
        omp_set_num_threads(threads);
        // An exception that leaves an OpenMP parallel region ends the program, so it has to be
        // caught inside the thread and raised again for the caller.
        try {
            field.assembleThreadedLinearForms();
            FAIL() << "the failure was swallowed";
        } catch (const std::runtime_error& e) {
            // rfind with position 0 finds the phrase only at the very start, so this tests a
            // prefix.
            EXPECT_EQ(std::string(e.what()).rfind("load failed on element ", 0), 0u) << e.what();
        }
        for (int i = 0; i < library.Size(); ++i)
            ASSERT_EQ(static_cast<const fem::Vector&>(field.getLinearForm())(i), library(i));
    }
}

TEST_F(ThreadedLoads, NothingToDoWithoutThreadedForms) {
    WeakFormManager manager(setup.space, AssemblyType::Legacy, false, MatrixType::General, false);
    auto& field = manager.getField(0);
    // Minimum and maximum both being 1.5 afterwards means that the vector was neither cleared nor
    // added to.
    field.getLinearForm() = 1.5;
    field.assembleThreadedLinearForms();
    EXPECT_EQ(field.getLinearForm().Min(), 1.5);
    EXPECT_EQ(field.getLinearForm().Max(), 1.5);
}

} // namespace

} // namespace threaded_linear_forms_test
