/*
 * Exercises the process-wide set of libCEED contexts and the helpers that translate fem types into
 * libCEED ones. The set is filled by initialize, one context per OpenMP thread, and emptied by
 * finalize, so each test that needs contexts fixes the thread limit first and finalises at its
 * end. Later tests depend on that, since one of them expects to start with no contexts at all. The
 * others compare the topology mapping in both directions and check that a CeedVector shares the
 * memory of a fem::Vector.
 */
#include "Core/Weakforms/FastIntegrators/Ceed.hpp"

#include "Fem/general/error.hpp"

#include <ceed/backend.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <filesystem>
#include <string>

namespace ceed = ostrel::Core::WeakForms::FastIntegrators::ceed;

namespace {

// Returns an empty string when nothing is thrown, so searching it for an expected message fails.
// Exceptions of other types pass through to the test framework.
std::string errorOf(auto&& call) {
    try {
        call();
    } catch (const fem::ErrorException& e) {
        return e.what();
    }
    return "";
}

TEST(CeedContextSet, OneContextPerThreadWithRootsInOrderAndFinalizeEmpties) {
    omp_set_num_threads(4);
    ceed::initialize("/cpu/self/opt/blocked", "Core/Weakforms/FastIntegrators/qfunctions");
    ASSERT_EQ(ceed::internal::numCeeds(), 4);
    EXPECT_EQ(ceed::print(), "/cpu/self/opt/blocked");
    const std::string cwd = std::filesystem::current_path().string();
    for (Ceed c : ceed::internal::getCeedObjects()) {
        ASSERT_NE(c, nullptr);
        CeedInt n = 0;
        const char** roots = nullptr;
        ASSERT_EQ(CeedGetJitSourceRoots(c, &n, &roots), 0);
        // The root given to initialize comes first, unchanged and still relative, followed by the
        // working directory.
        ASSERT_EQ(n, 2);
        EXPECT_STREQ(roots[0], "Core/Weakforms/FastIntegrators/qfunctions");
        EXPECT_EQ(std::string(roots[1]), cwd);
    }
    ceed::finalize();
    EXPECT_EQ(ceed::internal::numCeeds(), 0);
    // A null root registers only the working directory; initialize works again after finalize.
    omp_set_num_threads(2);
    ceed::initialize("/cpu/self", nullptr);
    ASSERT_EQ(ceed::internal::numCeeds(), 2);
    CeedInt n = 0;
    const char** roots = nullptr;
    ASSERT_EQ(CeedGetJitSourceRoots(ceed::internal::getCeedObjects()[1], &n, &roots), 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(std::string(roots[0]), cwd);
    ceed::finalize();
}

TEST(CeedContextSet, RefusedResourceAndPrintBeforeInitializeFailWithTheirMessages) {
    // Works only while the context set is empty, so earlier tests in the same process must have
    // finalised.
    const std::string before = errorOf([] { ceed::print(); });
    EXPECT_NE(before.find("Verification failed: (!internal::getCeedObjects().empty()) is false:\n --> "
                          "libCEED must be initialized before querying the active backend!"),
              std::string::npos)
        << before;
    EXPECT_NE(before.find("\n ... in function: "), std::string::npos);
    // The test counts on a libCEED build in which this resource cannot be created.
    const std::string gpu = errorOf([] { ceed::initialize("/gpu/cuda/gen", nullptr); });
    EXPECT_NE(gpu.find("(!ierr) is false:\n --> Failed to initialize libCEED with resource /gpu/cuda/gen!"),
              std::string::npos)
        << gpu;
    // Must be callable after a refused initialize and still leave no contexts behind.
    ceed::finalize();
    EXPECT_EQ(ceed::internal::numCeeds(), 0);
}

TEST(CeedContextSet, TopologyTableBothWaysAndOutsideIt) {
    const std::pair<fem::Geometry::Type, CeedElemTopology> rows[] = {
        {fem::Geometry::SEGMENT, CEED_TOPOLOGY_LINE},   {fem::Geometry::TRIANGLE, CEED_TOPOLOGY_TRIANGLE},
        {fem::Geometry::SQUARE, CEED_TOPOLOGY_QUAD},    {fem::Geometry::TETRAHEDRON, CEED_TOPOLOGY_TET},
        {fem::Geometry::CUBE, CEED_TOPOLOGY_HEX},       {fem::Geometry::PRISM, CEED_TOPOLOGY_PRISM},
        {fem::Geometry::PYRAMID, CEED_TOPOLOGY_PYRAMID}};
    for (const auto& [g, t] : rows) {
        EXPECT_EQ(ceed::getCeedTopology(g), t) << g;
        EXPECT_EQ(ceed::getMfemTopology(t), g) << g;
    }
    // Pins the number itself, which the comparisons by enumerator name would not notice changing.
    EXPECT_EQ(static_cast<int>(ceed::getCeedTopology(fem::Geometry::CUBE)), 0x30006);
    // Neither value has a row in the table, so the lookup has to throw instead of returning some
    // default.
    for (auto bad : {fem::Geometry::POINT, fem::Geometry::INVALID}) {
        EXPECT_NE(errorOf([&] { ceed::getCeedTopology(bad); }).find("This type of element is not supported!"),
                  std::string::npos);
    }
    EXPECT_NE(errorOf([] {
                  ceed::getMfemTopology(static_cast<CeedElemTopology>(0x12345));
              }).find("MFEM abort: This type of element is not supported!"),
              std::string::npos);
}

TEST(CeedContextSet, VectorViewsStorageAndRetargetsWithoutTouchingTheFirst) {
    omp_set_num_threads(1);
    ceed::initialize("/cpu/self", nullptr);
    Ceed c = ceed::internal::getCeedObjects()[0];
    fem::Vector a(3), b(3), shorter(2);
    for (int i = 0; i < 3; ++i) {
        a(i) = 1.0 + i;
        b(i) = 10.0 + i;
    }
    CeedVector v = nullptr;
    // With true a new CeedVector is created over a's storage; the later calls with false reuse the
    // handle and point it at another vector.
    ceed::initCeedVector(a, c, &v, true);
    const CeedScalar* data = nullptr;
    ASSERT_EQ(CeedVectorGetArrayRead(v, CEED_MEM_HOST, &data), 0);
    EXPECT_EQ(data, a.GetData()); // a view, not a copy
    // Read access has to be given back before retargeting, because libCEED refuses to replace an
    // array that is still being read.
    ASSERT_EQ(CeedVectorRestoreArrayRead(v, &data), 0);
    ceed::initCeedVector(b, c, &v, false);
    ASSERT_EQ(CeedVectorGetArrayRead(v, CEED_MEM_HOST, &data), 0);
    EXPECT_EQ(data, b.GetData());
    ASSERT_EQ(CeedVectorRestoreArrayRead(v, &data), 0);
    EXPECT_EQ(a(0), 1.0);
    EXPECT_EQ(a(2), 3.0);
    // Retargeting to a vector of another size would let operators run past its storage.
    const std::string msg = errorOf([&] { ceed::initCeedVector(shorter, c, &v, false); });
    EXPECT_NE(msg.find("the target has length 3 but the vector has size 2"), std::string::npos) << msg;
    CeedVectorDestroy(&v);
    ceed::finalize();
}

} // namespace
