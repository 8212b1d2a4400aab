/*
 * Checks the exact text of error messages, then the device configuration and the parallel loop. A
 * helper that is about to fail stores the line of its macro in g_line; after the exception is
 * caught, Trailer reads that value to build the expected ending. The device tests go through
 * configuration strings, and the loop must behave the same under each of them, errors included.
 */
#include "Fem/general/device.hpp"
#include "Fem/general/error.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace fem;

namespace {
int g_line = 0;

void VerifyPositive(int n) {
    // This must stay directly above the macro: the stored number is that of the next line, and a
    // line inserted between them would make the expected message wrong.
    g_line = __LINE__ + 1;
    FEM_VERIFY(n > 0, "n = " << n << ", expected a positive count");
}

struct Widget {
    double Scale(const char* name) const {
        g_line = __LINE__ + 1;
        FEM_ABORT("unknown name '" << name << "'");
    }
};

std::string Trailer(const std::string& func) {
    // __FILE__ matches the one in the message because the failing macros are expanded in this same
    // source file.
    return "\n ... in function: " + func + "\n ... in file: " + __FILE__ + ":" + std::to_string(g_line) +
           "\n";
}
} // namespace

TEST(ErrorRoutine, VerifyMessageIsExact) {
    EXPECT_NO_THROW(VerifyPositive(3));
    try {
        VerifyPositive(-2);
        FAIL() << "FEM_VERIFY did not throw";
    } catch (const ErrorException& e) {
        // The condition is quoted as written in the source, while the text after the arrow holds
        // the streamed value. The {anonymous} spelling is how GCC prints an unnamed namespace.
        const std::string expected =
            "Verification failed: (n > 0) is false:\n --> n = -2, expected a positive count" +
            Trailer("void {anonymous}::VerifyPositive(int)");
        EXPECT_EQ(std::string(e.what()), expected);
    }
}

TEST(ErrorRoutine, AbortMessageIsExact) {
    try {
        Widget().Scale("rho");
        FAIL() << "FEM_ABORT did not throw";
    } catch (const ErrorException& e) {
        const std::string expected = "MFEM abort: unknown name 'rho'" +
                                     Trailer("double {anonymous}::Widget::Scale(const char*) const");
        EXPECT_EQ(std::string(e.what()), expected);
    }
}

TEST(ErrorRoutine, FemErrorUsesTheMessageVerbatim) {
    try {
        fem_error("plain text");
    } catch (const ErrorException& e) {
        EXPECT_STREQ(e.what(), "plain text");
    }
    try {
        fem_error();
    } catch (const ErrorException& e) {
        EXPECT_STREQ(e.what(), "");
    }
    // It is a std::runtime_error, so generic handlers see it.
    EXPECT_THROW(fem_error("x"), std::runtime_error);
}

TEST(Device, RefusesAcceleratorBackendsAndPrintsTheConfiguration) {
    try {
        Device d("cpu,cuda");
        FAIL() << "an accelerator backend was accepted";
    } catch (const ErrorException& e) {
        const std::string what = e.what();
        // rfind with start position 0 can match at the beginning alone, so this is a prefix test
        // that leaves out the function and line at the end.
        EXPECT_EQ(
            what.rfind("MFEM abort: device backend 'cuda' is not available in this host-only build\n", 0), 0u)
            << what;
    }
    Device d("omp,cpu");
    EXPECT_TRUE(Device::Allows(Backend::OMP));
    EXPECT_FALSE(Device::Allows(Backend::DEVICE_MASK));
    EXPECT_FALSE(Device::IsEnabled());
    std::ostringstream out;
    d.Print(out);
    EXPECT_EQ(out.str(), "Device configuration: omp,cpu\nMemory configuration: host-std\n");
    EXPECT_EQ(Backend::DEVICE_MASK, 0x74CCu);
    // The CUDA and HIP masks share no bit, and their union 0x34CC lies inside the device mask
    // 0x74CC.
    EXPECT_EQ(Backend::CUDA_MASK, 0x1444u);
    EXPECT_EQ(Backend::HIP_MASK, 0x2088u);
}

TEST(Device, ForallCoversTheRangeAndRethrowsOnTheCaller) {
    for (const char* cfg : {"cpu", "omp", "omp,debug"}) {
        Device d(cfg);
        std::vector<int> hits(1000, 0);
        forall(1000, [&](int i) { hits[i] += 1; });
        // A skipped index would leave 0 and a repeated one 2. Iterations write to different
        // entries, so the counting itself needs no lock.
        for (int h : hits)
            ASSERT_EQ(h, 1) << cfg;
        try {
            // One iteration out of 1000 fails. Its exception has to arrive in the catch below with
            // its message intact, whichever thread ran it.
            forall(1000, [&](int i) { FEM_VERIFY(i != 517, "iteration " << i << " failed"); });
            FAIL() << "the error inside forall was lost (" << cfg << ")";
        } catch (const ErrorException& e) {
            EXPECT_NE(std::string(e.what()).find("iteration 517 failed"), std::string::npos) << cfg;
        }
    }
}
