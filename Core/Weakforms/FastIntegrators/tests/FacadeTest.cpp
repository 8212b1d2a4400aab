// The fast integrators' lifecycle, resource choice, per-space caches and coefficient contexts.
#include "Core/Weakforms/FastIntegrators/Ceed.hpp"
#include "Core/Weakforms/FastIntegrators/Coefficient.hpp"
#include "Core/Weakforms/FastIntegrators/Facade.hpp"

#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fi = ostrel::Core::WeakForms::FastIntegrators;
namespace ceed = fi::ceed;

// Returns the text of the fem error that the call throws, or an empty string if it returns
// normally. Searching the empty string finds nothing, so a missing error fails the expectation at
// the call site. Exceptions of another type pass through to the test framework.
std::string facadeErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const fem::ErrorException& e) {
        return e.what();
    }
    return "";
}

/// The backend on two contexts (two chunks), torn down after each test.
class FastIntegratorsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The OpenMP thread count outlives a test, so it is saved here and put back in TearDown.
        // It is set to 2 before initialize because the number of contexts follows it.
        threads = omp_get_max_threads();
        omp_set_num_threads(2);
        fi::initialize("/cpu/self", "");
    }
    void TearDown() override {
        fi::finalize();
        omp_set_num_threads(threads);
    }
    int threads = 1;
};

/// Sets or unsets an environment variable for the lifetime of the object.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name(name) {
        // The old value is copied into a string at once, because the pointer from getenv may
        // become invalid when setenv or unsetenv changes the variable.
        if (const char* old = std::getenv(name)) previous = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // A variable that did not exist before is removed again rather than set to an empty text,
    // since code may tell the two apart.
    ~EnvVar() {
        if (previous)
            setenv(name, previous->c_str(), 1);
        else
            unsetenv(name);
    }

private:
    // Only the pointer is kept, and the destructor reads it again, so the name must outlive the
    // object; string literals do.
    const char* name;
    // No value means the variable was unset; an empty string means it was set but empty.
    std::optional<std::string> previous;
};

// Works out the expected default for this machine: on x86-64 the AVX resource if the processor has
// AVX, else the plain optimised one. Other platforms take chooseResource's own answer.
std::string cpuResource() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") ? "/cpu/self/avx/blocked" : "/cpu/self/opt/blocked";
#else
    return fi::chooseResource();
#endif
}

TEST(FastIntegratorsLifecycle, ResourceComesFromTheVariableUnlessItIsEmpty) {
    {
        const EnvVar env("OSTREL_ASSEMBLY_BACKEND", "");
        EXPECT_EQ(fi::chooseResource(), cpuResource());
    }
    {
        const EnvVar env("OSTREL_ASSEMBLY_BACKEND", nullptr);
        EXPECT_EQ(fi::chooseResource(), cpuResource());
    }
    const EnvVar env("OSTREL_ASSEMBLY_BACKEND", "/cpu/self/ref/serial");
    EXPECT_EQ(fi::chooseResource(), "/cpu/self/ref/serial");
    // ensureInitialized does nothing on a running backend, so one left over from another test
    // would keep its own resource and the comparison with print() would say nothing about the
    // variable.
    ASSERT_FALSE(fi::isInitialized());
    fi::ensureInitialized();
    EXPECT_TRUE(fi::isInitialized());
    EXPECT_EQ(ceed::print(), "/cpu/self/ref/serial");
    fi::ensureInitialized(); // a second call does nothing
    // One context exists per OpenMP thread, and the repeated call above must not have added more.
    EXPECT_EQ(ceed::internal::numCeeds(), omp_get_max_threads());
    fi::finalize();
    EXPECT_FALSE(fi::isInitialized());
    EXPECT_EQ(ceed::internal::numCeeds(), 0);
    // Finalising twice and clearing the cache without a backend must both be harmless, so callers
    // need not track the state.
    fi::finalize(); // nothing to do
    fi::clearCache();
}

TEST(FastIntegratorsLifecycle, GpuResourceFailsWithTheLayersMessage) {
    // The test expects the CUDA resource to be refused, so it holds only where libCEED cannot
    // create it. A failed start must leave the facade uninitialised; the layer below is then
    // finalised directly.
    const EnvVar env("OSTREL_ASSEMBLY_BACKEND", "/gpu/cuda/gen");
    EXPECT_NE(facadeErrorOf([] {
                  fi::ensureInitialized();
              }).find("Failed to initialize libCEED with resource /gpu/cuda/gen!"),
              std::string::npos);
    EXPECT_FALSE(fi::isInitialized());
    ceed::finalize();
}

TEST_F(FastIntegratorsFixture, CacheIsReusedOnTheSameStampAndRebuiltWhenAnythingChanges) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(2, 2, 2, fem::Element::TETRAHEDRON);
    fem::H1_FECollection fec(2, 3);
    fem::FiniteElementSpace space(&mesh, &fec);
    const TimeStamp stamp(7);

    // Build counts are compared with this starting value, because the counter need not be zero
    // when the test starts.
    const auto builds = fi::internal::cacheBuildCount();
    fi::HcurlAssemblyCache* first = &fi::getOrBuildCache(space, stamp);
    EXPECT_EQ(fi::internal::cacheBuildCount(), builds + 1);
    ASSERT_EQ(first->chunks.size(), 2u);
    // The chunks split the elements between them with none lost or repeated in the total, and a
    // mesh of one element type forms a single group.
    EXPECT_EQ(first->chunks[0].numElements + first->chunks[1].numElements, mesh.GetNE());
    EXPECT_EQ(first->groupElements.size(), 1u);
    // Same address and same count: the second request returns the stored cache instead of an equal
    // copy.
    EXPECT_EQ(&fi::getOrBuildCache(space, stamp), first);
    EXPECT_EQ(fi::internal::cacheBuildCount(), builds + 1);

    fi::getOrBuildCache(space, TimeStamp(8)); // a new stamp
    EXPECT_EQ(fi::internal::cacheBuildCount(), builds + 2);

    // The stamp stays at 8 from here on, so the next two rebuilds can only come from changes in
    // the mesh and space. The space must be updated after the refinement and before the cache
    // request, or its dofs would still describe the old elements.
    mesh.UniformRefinement(); // refinement: new element count and sequences
    space.Update();
    const auto& refined = fi::getOrBuildCache(space, TimeStamp(8));
    EXPECT_EQ(fi::internal::cacheBuildCount(), builds + 3);
    EXPECT_EQ(refined.numElements, mesh.GetNE());

    // The element count does not change here, so this rebuild shows that new nodes alone make the
    // cached geometry stale.
    mesh.SetCurvature(2); // new nodes
    fi::getOrBuildCache(space, TimeStamp(8));
    EXPECT_EQ(fi::internal::cacheBuildCount(), builds + 4);
    fi::getOrBuildCache(space, TimeStamp(8));
    EXPECT_EQ(fi::internal::cacheBuildCount(), builds + 4);
}

// E-vector of part 0 of chunk 0 through its space restriction, against the space's own dofs.
void expectRestrictionOf(const fem::FiniteElementSpace& space, fi::HcurlAssemblyCache& cache) {
    // Applies the restriction to a vector whose entry i is i, so that each value in the element
    // vector names the dof it was read from. A failed ASSERT in here ends only this helper, not
    // the calling test.
    const fi::GeomPart& part = cache.chunks[0].parts[0];
    Ceed c = cache.chunks[0].ceed;
    fem::Vector l(space.GetVSize());
    for (int i = 0; i < l.Size(); ++i)
        l(i) = i;
    CeedInt P = 0, ncomp = 0;
    CeedElemRestrictionGetElementSize(part.spaceRestriction, &P);
    CeedElemRestrictionGetNumComponents(part.spaceRestriction, &ncomp);
    fem::Vector e(part.count * P * ncomp);
    CeedVector cl = nullptr, ce = nullptr;
    ceed::initCeedVector(l, c, &cl);
    ceed::initCeedVector(e, c, &ce);
    ASSERT_EQ(
        CeedElemRestrictionApply(part.spaceRestriction, CEED_NOTRANSPOSE, cl, ce, CEED_REQUEST_IMMEDIATE), 0);
    // The ceed vectors are gone before e is read, so the result must already lie in e's own
    // memory.
    CeedVectorDestroy(&cl);
    CeedVectorDestroy(&ce);
    fem::Array<int> vdofs;
    for (int k = 0; k < part.count; ++k) {
        // Position k in the part is element offset + k of the group's list, which gives the
        // element number in the mesh.
        space.GetElementVDofs(cache.groupElements[0][std::size_t(part.offset + k)], vdofs);
        ASSERT_EQ(vdofs.Size(), P * ncomp);
        // In the element vector nodes run fastest, then components, then elements. With P = 4 and
        // 3 components, node 3 of component 2 in element 1 lies at 3 + 4·2 + 12·1 = 23 and is
        // compared with vdofs[11].
        for (int comp = 0; comp < ncomp; ++comp)
            for (int p = 0; p < P; ++p)
                EXPECT_EQ(e(p + P * comp + P * ncomp * k), vdofs[p + P * comp]) << "element " << k;
    }
}

TEST_F(FastIntegratorsFixture, SpaceMadeWhereAnotherWasFreedGetsItsOwnCache) {
    // Equal sizes and counters, other dofs: a vector space by nodes, then one by components.
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(2, 1, 1, fem::Element::TETRAHEDRON);
    fem::H1_FECollection fec(1, 3);
    // The box has 12 vertices, so both spaces have 36 dofs and equal counters. Component c of node
    // n is dof n + 12c here and 3n + c in the second space, so a restriction taken from the wrong
    // cache shows up in the values.
    auto space = std::make_unique<fem::FiniteElementSpace>(&mesh, &fec, 3, fem::Ordering::byNODES);
    fi::getOrBuildCache(*space, TimeStamp());
    const auto builds = fi::internal::cacheBuildCount();
    // Freeing the first space before making the second lets the allocator hand out the same
    // address again. The address together with equal sizes is therefore not enough to recognise a
    // space.
    space.reset();
    space = std::make_unique<fem::FiniteElementSpace>(&mesh, &fec, 3, fem::Ordering::byVDIM);
    auto& cache = fi::getOrBuildCache(*space, TimeStamp());
    EXPECT_EQ(fi::internal::cacheBuildCount(), builds + 1);
    expectRestrictionOf(*space, cache);
}

TEST_F(FastIntegratorsFixture, WhatIsKeptForASpaceGoesWithIt) {
    // A run that makes space after space (case after case, mesh after mesh) must not keep every
    // finished space's assembly data: the next build drops what belonged to spaces that are gone,
    // even when their mesh went with them, and keeps what belongs to live ones.
    fem::H1_FECollection fec(2, 3);
    fem::Mesh other = fem::Mesh::MakeCartesian3D(1, 2, 1, fem::Element::HEXAHEDRON);
    fem::FiniteElementSpace live(&other, &fec);
    fi::getOrBuildCache(live, TimeStamp(7));
    // Baseline for the slices that belong to the live space; the tetrahedral mesh below must raise
    // the count above it.
    const std::size_t liveGeometry = fi::internal::sharedGeometryCount();
    auto mesh = std::make_unique<fem::Mesh>(fem::Mesh::MakeCartesian3D(2, 2, 2, fem::Element::TETRAHEDRON));
    auto gone = std::make_unique<fem::FiniteElementSpace>(mesh.get(), &fec);
    fi::getOrBuildCache(*gone, TimeStamp(7));
    ASSERT_EQ(fi::internal::spaceCacheCount(), 2u);
    ASSERT_GT(fi::internal::sharedGeometryCount(), liveGeometry);
    // The space refers to its mesh, so it goes first. Nothing is dropped from the caches at this
    // moment; that happens in the next build.
    gone.reset();
    mesh.reset();
    fem::FiniteElementSpace next(&other, &fec, 3); // shares the live space's geometry
    fi::getOrBuildCache(next, TimeStamp(7));
    // The count goes from two to one when the dead space's entry is dropped and back to two with
    // the new one. The geometry count returns to the baseline because next uses the same mesh,
    // stamp and order as live.
    EXPECT_EQ(fi::internal::spaceCacheCount(), 2u);               // live and next
    EXPECT_EQ(fi::internal::sharedGeometryCount(), liveGeometry); // the dead space's slices went with it
    const auto builds = fi::internal::cacheBuildCount();
    fi::getOrBuildCache(live, TimeStamp(7));
    EXPECT_EQ(fi::internal::cacheBuildCount(), builds); // a live space keeps its cache
}

TEST_F(FastIntegratorsFixture, SpacesOnOneMeshShareGeometryUntilBothCachesAreCleared) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(2, 2, 1, fem::Element::HEXAHEDRON);
    fem::H1_FECollection h1(2, 3);
    fem::ND_FECollection nd(2, 3);
    fem::FiniteElementSpace a(&mesh, &h1), b(&mesh, &nd);
    const auto& ca = fi::getOrBuildCache(a, TimeStamp(3));
    const auto& cb = fi::getOrBuildCache(b, TimeStamp(3));
    // Equal pointers, not just equal values: the H1 and the ND space use one geometry vector.
    // Without sharing, two contexts and two spaces would give four entries instead of two.
    EXPECT_EQ(ca.chunks[1].parts[0].qdata, cb.chunks[1].parts[0].qdata);
    EXPECT_EQ(fi::internal::sharedGeometryCount(), 2u); // one per context and slice
    fi::clearCache();
    EXPECT_EQ(fi::internal::sharedGeometryCount(), 0u);
}

TEST_F(FastIntegratorsFixture, BaseRuleDataOnRequestIsTheDataBuiltEagerly) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(2, 2, 1, fem::Element::TETRAHEDRON, 1.0, 0.8, 1.3);
    fem::H1_FECollection h1(2, 3), other(2, 3);
    fem::FiniteElementSpace a(&mesh, &h1), b(&mesh, &other);
    const int ncomp = 2 + 3 * 3;
    // Copies the vector's host data into memory of its own, so the values can still be compared
    // after clearCache has freed the vector. Each read access must be paired with a restore before
    // libCEED allows the array to be written.
    auto values = [](CeedVector v) {
        CeedSize n = 0;
        CeedVectorGetLength(v, &n);
        const CeedScalar* x = nullptr;
        CeedVectorGetArrayRead(v, CEED_MEM_HOST, &x);
        std::vector<double> copy(x, x + n);
        CeedVectorRestoreArrayRead(v, &x);
        return copy;
    };
    // Left to be built: nothing built until a slice asks for its base rule.
    auto& lazy = fi::getOrBuildCache(a, TimeStamp(5), fi::BaseGeometry::OnRequest);
    fi::GeomPart& part = lazy.chunks[1].parts[0];
    EXPECT_EQ(part.qdata, nullptr);
    EXPECT_EQ(fi::internal::sharedGeometryCount(), 0u);
    // The nodal field is dereferenced, so the mesh must carry one by this point.
    const fem::FiniteElementSpace& nodes = *mesh.GetNodes()->FESpace();
    // Nor the attribute field, which the geometry records read.
    EXPECT_EQ(lazy.attr, nullptr);
    EXPECT_EQ(part.attrRestriction.get(), nullptr);
    // Must run before the view is requested, because that call reads the space of lazy.attr, which
    // is still null at this point.
    fi::ensureAttributes(lazy, mesh);
    ASSERT_NE(lazy.attr, nullptr);
    const fi::QuadView view =
        fi::quadViewForDegree(part, 4, 4, lazy.chunks[1].ceed, a, nodes, *lazy.attr->space, ncomp);
    // For order 2 the base rule has degree 4, the degree asked for, so the view is the part's own
    // data and the request fills part.qdata in place.
    EXPECT_EQ(view.data, part.qdata);
    EXPECT_EQ(view.points, part.points);
    ASSERT_NE(part.qdata, nullptr);

    // A space built eagerly on the same slices shares it, and equals a fresh eager build.
    const auto& eager = fi::getOrBuildCache(b, TimeStamp(5));
    EXPECT_EQ(eager.chunks[1].parts[0].qdata, part.qdata);
    // Taken before clearCache, which frees the caches: lazy, part and eager must not be used after
    // it.
    const std::vector<double> shared = values(part.qdata);
    fi::clearCache();
    const auto& fresh = fi::getOrBuildCache(b, TimeStamp(5));
    // The comparison is exact, so data built on request and data built eagerly must agree to the
    // last bit.
    EXPECT_EQ(values(fresh.chunks[1].parts[0].qdata), shared);
    // Asking for the built form completes a cache made lazily.
    fi::clearCache();
    // The second call uses the same space and stamp but asks for the built form. It must fill in
    // the base data of each part rather than hand back the lazy cache with null entries.
    fi::getOrBuildCache(a, TimeStamp(5), fi::BaseGeometry::OnRequest);
    const auto& completed = fi::getOrBuildCache(a, TimeStamp(5));
    for (const auto& chunk : completed.chunks)
        for (const auto& p : chunk.parts)
            EXPECT_NE(p.qdata, nullptr);
    EXPECT_EQ(values(completed.chunks[1].parts[0].qdata), shared);
}

TEST_F(FastIntegratorsFixture, GroupsFollowGeometryAndRefuseNonSolidOrEmptyMeshes) {
    fem::Mesh flat = fem::Mesh::MakeCartesian2D(2, 2, fem::Element::TRIANGLE);
    fem::H1_FECollection fec(1, 2);
    fem::FiniteElementSpace space(&flat, &fec);
    EXPECT_NE(facadeErrorOf([&] {
                  fi::getOrBuildCache(space, TimeStamp());
              }).find("hcurlFullAssemble: only 3D supported."),
              std::string::npos);

    // One group of one element with two contexts: chunk 0 has no part.
    fem::Mesh cube = fem::Mesh::MakeCartesian3D(1, 1, 1, fem::Element::HEXAHEDRON);
    fem::H1_FECollection fec3(3, 3);
    fem::FiniteElementSpace s3(&cube, &fec3);
    auto& cache = fi::getOrBuildCache(s3, TimeStamp());
    // A single element cannot fill two chunks. It goes to the last one, so code that walks the
    // chunks has to accept one without parts.
    EXPECT_TRUE(cache.chunks[0].parts.empty());
    ASSERT_EQ(cache.chunks[1].parts.size(), 1u);
    // An n-point Gauss rule is exact up to degree 2n − 1. Three points reach only 5, four reach 7,
    // and 4³ = 64.
    EXPECT_EQ(cache.groupPoints[0], 64); // degree 6 on a hexahedron: 4 Gauss points per direction
    EXPECT_EQ(fi::geometryWeightOrders(cache, cube), std::vector<int>{2});
}

TEST(MaterialCoefficientContext, PacksBlocksPerAttribute) {
    // Without a material the context holds zero attributes, one block, and that block as 2.0 times
    // the identity: 1 + 1 + 9 = 11 entries. Integers are read through first, matrix entries
    // through second.
    const auto null = ceed::populateCoefficientContext(3, nullptr, false, 2.0);
    ASSERT_EQ(null.size(), 11u);
    EXPECT_EQ(null[0].first, 0);
    EXPECT_EQ(null[1].first, 1);
    const double expected[9] = {2, 0, 0, 0, 2, 0, 0, 0, 2};
    for (int s = 0; s < 9; ++s)
        EXPECT_EQ(null[2 + std::size_t(s)].second, expected[s]);

    const auto m = fi::MaterialCoefficient::scalarPerAttribute({1.0, 2.0, 3.0});
    const auto ctx = ceed::populateCoefficientContext(3, &m);
    // The layout is the attribute count, one block index per attribute, the block count, then the
    // blocks of nine. Here that is 1 + 3 + 1 + 36 = 41 entries. The fourth block is an extra zero
    // block after the three materials.
    ASSERT_EQ(ctx.size(), 3u + 4u * 9u + 2u);
    EXPECT_EQ(ctx[0].first, 3);
    EXPECT_EQ(ctx[1].first, 0);
    EXPECT_EQ(ctx[2].first, 1);
    EXPECT_EQ(ctx[3].first, 2);
    EXPECT_EQ(ctx[4].first, 4);
    // Block b starts at 5 + 9b, and its diagonal lies at s = 0, 4 and 8. For example, ctx[5 + 9 +
    // 4] = ctx[18] is 2.0, from the second material.
    for (int b = 0; b < 4; ++b)
        for (int s = 0; s < 9; ++s)
            EXPECT_EQ(ctx[5 + std::size_t(b) * 9 + s].second, (s % 4 == 0 && b < 3) ? b + 1.0 : 0.0);

    // A non-symmetric material: transposed contexts hold transposed blocks; -1 maps to the zero block.
    fi::MaterialCoefficient t;
    t.attr_mat.SetSize(2);
    t.attr_mat[0] = -1;
    t.attr_mat[1] = 0;
    t.mat_coeff.SetSize(2, 2, 1);
    t.mat_coeff(0, 1, 0) = 5.0;
    t.mat_coeff(1, 0, 0) = 7.0;
    const auto cols = ceed::populateCoefficientContext(2, &t, false, 1.0);
    const auto rows = ceed::populateCoefficientContext(2, &t, true, 1.0);
    // There is one material, so index 1 is the zero block behind it, and attribute −1 is
    // redirected there. With two attributes the blocks start at entry 4.
    EXPECT_EQ(cols[1].first, 1);
    EXPECT_EQ(cols[4 + 2].second, 5.0); // entry (0, 1) at 0 + 2·1
    // Transposing moves entry (0, 1) from column-major place 2 to place 1, where the untransposed
    // context holds the 7.0 of entry (1, 0).
    EXPECT_EQ(rows[4 + 1].second, 5.0);
    EXPECT_EQ(cols[4 + 1].second, 7.0);

    const auto both = ceed::populateCoefficientContext(3, nullptr, 2, &t, false, false, 1.0, 1.0);
    // The two contexts are joined end to end: 11 entries for the absent material, then 12 for t.
    // Entry 11 is thus the attribute count of the second one.
    EXPECT_EQ(both.size(), 11u + cols.size());
    EXPECT_EQ(both[11].first, 2);
}

TEST(MaterialCoefficientContext, RefusesInconsistentMaterials) {
    fi::MaterialCoefficient empty;
    EXPECT_NE(facadeErrorOf([&] {
                  ceed::populateCoefficientContext(3, &empty);
              }).find("Empty attributes for MaterialCoefficient!"),
              std::string::npos);
    auto m = fi::MaterialCoefficient::scalarPerAttribute({1.0, 2.0});
    // Two materials allow the indices 0 and 1, so 2 is the first one past the end.
    m.attr_mat[1] = 2;
    EXPECT_NE(facadeErrorOf([&] {
                  ceed::populateCoefficientContext(3, &m);
              }).find("Invalid attribute material property for MaterialCoefficient (2 vs. 2)!"),
              std::string::npos);
    fi::MaterialCoefficient wrong;
    // The one attribute points to a material that exists, so the block size is what remains to
    // refuse: a 2 × 2 block where 3 × 3 is requested.
    wrong.attr_mat.SetSize(1);
    wrong.attr_mat[0] = 0;
    wrong.mat_coeff.SetSize(2, 2, 1);
    EXPECT_NE(facadeErrorOf([&] {
                  ceed::populateCoefficientContext(3, &wrong);
              }).find("Dimension mismatch for MaterialCoefficient and libCEED integrator!"),
              std::string::npos);
}

} // namespace
