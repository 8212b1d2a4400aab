// The wider-vector builds of the pointwise kernels compute bitwise what the portable builds do, at
// point counts that leave partial vectors, and qfunctionFor hands out the build this CPU runs.
#include "Core/Weakforms/FastIntegrators/Kernels.hpp"

#include "Core/Weakforms/FastIntegrators/qfunctions/33/elasticity_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/h1gradvalue_sym_vector_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/h1gradvalue_vector_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/h1mass_scalar_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/hcurl_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/hcurl_diagonal_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/hcurl_matrix_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/hcurl_scalar_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/hdiv_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/hdiv_diagonal_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/hdiv_matrix_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/hdiv_scalar_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/sym_scalar_33_qf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace fi = ostrel::Core::WeakForms::FastIntegrators;

namespace {

struct Named {
    const char* name;
    CeedQFunctionUser f;
};

const Named kKernels[] = {
    {"elasticity_33", f_apply_elasticity_33},
    {"h1gradvalue_sym_vector_33", f_apply_h1gradvalue_sym_vector_33},
    {"h1gradvalue_vector_33", f_apply_h1gradvalue_vector_33},
    {"h1mass_scalar_33", f_apply_h1mass_scalar_33},
    {"hcurl_33", f_apply_hcurl_33},
    {"hcurl_diagonal_33", f_apply_hcurl_diagonal_33},
    {"hcurl_matrix_33", f_apply_hcurl_matrix_33},
    {"hcurl_scalar_33", f_apply_hcurl_scalar_33},
    {"hdiv_33", f_apply_hdiv_33},
    {"hdiv_diagonal_33", f_apply_hdiv_diagonal_33},
    {"hdiv_matrix_33", f_apply_hdiv_matrix_33},
    {"hdiv_scalar_33", f_apply_hdiv_scalar_33},
    {"sym_scalar_33", f_apply_sym_scalar_33},
};

// Runs f on Q points of random inputs (every input array long enough for the widest field: 11
// geometry components, the attribute 1) and returns all output arrays.
std::vector<double> run(CeedQFunctionUser f, int Q, unsigned seed) {
    constexpr int kIn = 6, kOut = 3, kWidest = 12;
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> value(-2.0, 2.0);
    std::vector<std::vector<double>> in(kIn, std::vector<double>(std::size_t(kWidest) * Q));
    for (auto& a : in)
        for (double& x : a)
            x = value(gen);
    for (int q = 0; q < Q; ++q)
        in[0][std::size_t(q)] = 1.0; // attribute of the geometry record
    std::vector<double> out(std::size_t(kOut) * kWidest * Q, 0.0);
    const CeedScalar* ip[kIn];
    CeedScalar* op[kOut];
    for (int i = 0; i < kIn; ++i)
        ip[i] = in[std::size_t(i)].data();
    for (int j = 0; j < kOut; ++j)
        op[j] = out.data() + std::size_t(j) * kWidest * Q;
    EXPECT_EQ(f(nullptr, Q, ip, op), 0);
    return out;
}

TEST(FastIntegratorKernels, WideBuildsGiveBitwiseTheValuesOfThePortableOnes) {
    const bool wide = fi::internal::wideKernels() != nullptr;
    for (const Named& k : kKernels) {
        SCOPED_TRACE(k.name);
        const CeedQFunctionUser fast = fi::fastestKernel(k.f);
        // Where the CPU runs the wide builds every listed kernel has one.
        EXPECT_EQ(fast != k.f, wide);
        for (const int Q : {1, 7, 27, 125}) {
            const std::vector<double> a = run(k.f, Q, 11u + unsigned(Q)), b = run(fast, Q, 11u + unsigned(Q));
            ASSERT_EQ(a.size(), b.size());
            EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0) << "Q = " << Q;
        }
    }
}

TEST(FastIntegratorKernels, QfunctionForHandsOutTheBuildThisCpuRuns) {
    using Kind = ostrel::Core::WeakForms::CeedOperatorKind;
    EXPECT_EQ(fi::qfunctionFor(Kind::Diffusion, 1).apply_qf, fi::fastestKernel(f_apply_sym_scalar_33));
    EXPECT_EQ(fi::qfunctionFor(Kind::CurlCurl, 9).apply_qf, fi::fastestKernel(f_apply_hdiv_matrix_33));
    // A kernel without a wide build comes back as it is.
    const CeedQFunctionUser other = [](void*, CeedInt, const CeedScalar* const*, CeedScalar* const*) {
        return 0;
    };
    EXPECT_EQ(fi::fastestKernel(other), other);
}

} // namespace
