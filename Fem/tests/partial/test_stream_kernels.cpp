// The streaming cube kernels (diffusion on quadratic cubes): every build the processor runs agrees
// with the generic kernel to rounding, and the baseline build has the one-element kernel's bits; they
// add to y, whatever the number of elements in a call (one, or a block that ends mid-way through the
// prefetched data); the registry hands out the widest build.
#include "Fem/fem/pa_kernels.hpp"
#include "Fem/fem/pa_kernels_stream.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace fem::test {
namespace {

using pa::Kind;
using pa::stream::Isa;

template <Kind K, int Q>
void CheckSize() {
    std::mt19937 rng(11 + Q);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    constexpr int D = 3, nd = D * D * D, nq = Q * Q * Q, ns = pa::PointDataSize(K, 3);
    std::vector<double> B(Q * D), G(Q * D), Bt(Q * D), Gt(Q * D);
    for (int q = 0; q < Q; q++)
        for (int d = 0; d < D; d++) {
            B[q + Q * d] = Bt[d + D * q] = u(rng);
            G[q + Q * d] = Gt[d + D * q] = u(rng);
        }
    for (int ne : {1, 2, 7}) {
        SCOPED_TRACE("q1d " + std::to_string(Q) + ", kind " + std::to_string(int(K)) + ", " +
                     std::to_string(ne) + " elements");
        std::vector<double> Dq(static_cast<size_t>(nq) * ns * ne), x(nd * ne), y0(nd * ne);
        for (double& v : Dq)
            v = u(rng);
        for (double& v : x)
            v = u(rng);
        for (double& v : y0)
            v = u(rng);
        std::vector<double> generic(y0);
        pa::GenericTensorKernel(K, 3)(ne, B.data(), G.data(), Bt.data(), Gt.data(), Dq.data(), x.data(),
                                      generic.data(), D, Q);
        for (Isa isa : {Isa::Baseline, Isa::Avx2, Isa::Avx512}) {
            SCOPED_TRACE("instruction set " + std::to_string(int(isa)));
            pa::TensorKernel k = pa::stream::CubeKernel(K, D, Q, isa);
            if (!pa::stream::Runs(isa)) {
                EXPECT_EQ(k, nullptr);
                continue;
            }
            ASSERT_NE(k, nullptr);
            std::vector<double> y(y0);
            k(ne, B.data(), G.data(), Bt.data(), Gt.data(), Dq.data(), x.data(), y.data(), D, Q);
            for (int i = 0; i < nd * ne; i++)
                ASSERT_NEAR(y[i], generic[i], 1e-13 * (1.0 + std::abs(generic[i]))) << "entry " << i;
            // Without fused multiply-add the arithmetic is the one-element kernel's, bit for bit (with
            // it the compiler may fuse other products in the two builds: rounding apart).
            if (isa != Isa::Baseline) continue;
            std::vector<double> one(y0);
            pa::detail::TensorCube<K, D, Q>(ne, B.data(), G.data(), Dq.data(), x.data(), one.data());
            for (int i = 0; i < nd * ne; i++)
                ASSERT_EQ(y[i], one[i]) << "entry " << i;
        }
        EXPECT_EQ(pa::FindTensorKernel(K, 3, D, Q), pa::stream::CubeKernel(K, D, Q, pa::stream::BestIsa()));
    }
}

TEST(StreamKernels, EveryBuildHasTheOneElementKernelsBitsAndAgreesWithTheGenericKernel) {
    CheckSize<Kind::Diffusion, 3>();
    CheckSize<Kind::Diffusion, 4>();
    CheckSize<Kind::Diffusion, 5>();
    CheckSize<Kind::DiffusionSymmetric, 3>();
    CheckSize<Kind::DiffusionSymmetric, 4>();
    CheckSize<Kind::DiffusionSymmetric, 5>();
}

TEST(StreamKernels, OnlyQuadraticCubeDiffusionHasOne) {
    EXPECT_EQ(pa::stream::CubeKernel(Kind::Mass, 3, 4, Isa::Baseline), nullptr);
    EXPECT_EQ(pa::stream::CubeKernel(Kind::Convection, 3, 4, Isa::Baseline), nullptr);
    EXPECT_EQ(pa::stream::CubeKernel(Kind::Diffusion, 4, 5, Isa::Baseline), nullptr);
    EXPECT_EQ(pa::stream::CubeKernel(Kind::Diffusion, 3, 6, Isa::Baseline), nullptr);
    EXPECT_NE(pa::stream::CubeKernel(Kind::Diffusion, 3, 4, Isa::Baseline), nullptr);
    EXPECT_TRUE(pa::stream::Runs(Isa::Baseline));
}

} // namespace
} // namespace fem::test
