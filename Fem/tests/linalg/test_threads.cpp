/*
 * Runs a sparse product, vector updates and a dot product on the same data, first under the cpu
 * device and then under omp, and compares the results. A second test checks how Memory owns,
 * aliases and wraps host arrays.
 */
#include "Fem/general/mem_manager.hpp"
#include "Fem/linalg/sparsemat.hpp"

#include <gtest/gtest.h>

using namespace fem;

TEST(Threading, OmpBackendKernelsEqualTheSerialOnes) {
    // Long enough for the threaded paths of the sparse product and the vector kernels.
    const int n = 70000;
    int* I = new int[n + 1];
    int* J = new int[3 * n];
    double* A = new double[3 * n];
    int k = 0;
    I[0] = 0;
    // Builds a tridiagonal matrix with ascending columns. The first and last rows have two
    // entries, so k ends at 3n - 2, within the allocated 3n.
    for (int i = 0; i < n; i++) {
        if (i > 0) J[k] = i - 1, A[k++] = -1.0 - 1e-3 * (i % 7);
        J[k] = i, A[k++] = 2.5;
        if (i < n - 1) J[k] = i + 1, A[k++] = -1.0;
        I[i + 1] = k;
    }
    SparseMatrix S(I, J, A, n, n, true, true, true);
    Vector x(n), y_serial, y_threaded(n), v(n), w(n);
    x.Randomize(13);
    v.Randomize(14);

    Device cpu("cpu");
    S.Mult(x, y_serial);
    Vector a_serial(v);
    a_serial.Add(0.3, x);
    Vector s_serial;
    add(x, -2.0, v, s_serial);
    const double dot_serial = x * v;

    Device omp("omp");
    S.Mult(x, y_threaded);
    Vector a_threaded(v);
    a_threaded.Add(0.3, x);
    Vector s_threaded;
    add(x, -2.0, v, s_threaded);
    const double dot_threaded = x * v;

    // Row-wise kernels give identical bits; the reduction may only differ by rounding.
    for (int i = 0; i < n; i++) {
        ASSERT_EQ(y_serial[i], y_threaded[i]) << i;
        ASSERT_EQ(a_serial[i], a_threaded[i]) << i;
        ASSERT_EQ(s_serial[i], s_threaded[i]) << i;
    }
    EXPECT_NEAR(dot_serial, dot_threaded, 1e-12 * std::abs(dot_serial));
}

TEST(Memory, WrapsHostStorage) {
    Memory<double> m(4);
    EXPECT_TRUE(m.OwnsHostPtr());
    m.HostWrite()[2] = 5.0;
    // The alias starts at entry 1, so its entry 1 is m's entry 2. Offset 2 with length 3 would
    // need five entries, and m has four.
    Memory<double> alias;
    alias.MakeAlias(m, 1, 3);
    EXPECT_FALSE(alias.OwnsHostPtr());
    EXPECT_EQ(alias.HostRead()[1], 5.0);
    EXPECT_THROW(alias.MakeAlias(m, 2, 3), ErrorException);
    double raw[2] = {1, 2};
    // The array lives on the stack, so the view must not own it; reading returns the same address,
    // not a copy.
    Memory<double> view(raw, 2, false);
    EXPECT_EQ(view.Read(MemoryClass::HOST, 2), raw);
    m.Delete();
    EXPECT_TRUE(m.Empty());
}
