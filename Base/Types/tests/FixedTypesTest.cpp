/*
 * Checks the fixed-size real vector and matrix and the complex matrix: ownership of storage, exact
 * text, saved keys, inversion, eigenvalue limits and arithmetic. Results are mostly compared as
 * printed text, which covers all entries and the format at once. Several tests provoke an error
 * and then look at the operand, because what it holds after a failure is part of the behaviour.
 */
#include "Base/Types/FixedMatrix.hpp"
#include "Base/Types/FixedVector.hpp"
#include "Core/Common/ApplicationException.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace {
// The auto parameter makes this a template, so one helper serves vectors, matrices and the
// structured types alike.
std::string fixedTypesText(auto const& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}
} // namespace

TEST(FixedVector, StorageIsItsOwnAndCopiesAreIndependent) {
    FixedVector a(1.0, 2.0, 3.0);
    FixedVector b = a;
    // Writing to b must not show in a, and the data addresses must differ. The same is asked again
    // after the assignment a = c, which has to copy the numbers and not the pointer.
    b(1) = 7.0;
    EXPECT_EQ(a(1), 2.0);
    EXPECT_NE(a.GetData(), b.GetData());
    FixedVector c(std::move(b));
    EXPECT_EQ(c(1), 7.0);
    a = c;
    EXPECT_EQ(a(1), 7.0);
    EXPECT_NE(a.GetData(), c.GetData());
    EXPECT_EQ(a.Size(), 3);
    EXPECT_DOUBLE_EQ(FixedVector(3.0, 4.0, 0.0).Norml2(), 5.0);
    EXPECT_EQ(fixedTypesText(FixedVector::X), "[1, 0, 0]");
    EXPECT_EQ(fixedTypesText(FixedVector::Null) + fixedTypesText(FixedVector::Y) +
                  fixedTypesText(FixedVector::Z),
              "[0, 0, 0][0, 1, 0][0, 0, 1]");
    EXPECT_EQ(fixedTypesText(FixedVector(1e-7, 2.5, -3.0)), "[1e-07, 2.5, -3]");
    // 0.1 + 0.2 is not the double nearest to 0.3, and the text has to show the difference, while
    // 2.5 and 1e-07 above stay short.
    EXPECT_EQ(fixedTypesText(FixedVector(0.1 + 0.2, 0.0, 0.5)), "[0.30000000000000004, 0, 0.5]");
}

TEST(FixedVector, PropertiesRoundTripIntegersAndMissingKeys) {
    // Values without an exact binary form and a very large one; the loop below asks for exact
    // equality, so losing the last digit would fail.
    FixedVector const v(0.1, -2.0 / 3.0, 1e300);
    Properties saved;
    v.save(saved);
    EXPECT_EQ(saved.getJson().size(), 3u);
    FixedVector back;
    back.load(saved);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(back(i), v(i));

    FixedVector fromIntegers;
    fromIntegers.load(Properties(nlohmann::json::parse(R"({"X": 1, "Y": 2, "Z": 3})")));
    EXPECT_EQ(fixedTypesText(fromIntegers), "[1, 2, 3]");

    FixedVector partial;
    testing::internal::CaptureStderr();
    EXPECT_THROW(partial.load(Properties(nlohmann::json::parse(R"({"X": 4, "Y": 5})"))), std::exception);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Assertion failed: Unknown key \"Z\" encountered during deserialization.\n");
    // Entries are stored one after the other: X and Y have arrived when the missing Z throws, and
    // Z keeps its initial 0. A failed read of this type therefore leaves a mixture behind.
    EXPECT_EQ(fixedTypesText(partial), "[4, 5, 0]");

    // A present key of the wrong type lets the JSON library's own type_error through, unlike the
    // missing key above.
    EXPECT_THROW(partial.load(Properties(nlohmann::json::parse(R"({"X": "one", "Y": 5, "Z": 6})"))),
                 nlohmann::json::type_error);
}

TEST(FixedMatrix, StorageOrderKeysAndFactories) {
    Properties saved;
    // The text below shows the argument order: the diagonal 1, 2, 3 first, then 4 at (0, 1), 5 at
    // (0, 2) and 6 at (1, 2), each mirrored.
    FixedMatrix::SymmetricTensor(1, 2, 3, 4, 5, 6).save(saved);
    EXPECT_EQ(saved.getJson(),
              nlohmann::json::parse(R"({"XX": 1.0, "XY": 4.0, "XZ": 5.0, "YX": 4.0, "YY": 2.0,
                                                       "YZ": 6.0, "ZX": 5.0, "ZY": 6.0, "ZZ": 3.0})"));
    FixedMatrix back;
    back.load(saved);
    EXPECT_EQ(fixedTypesText(back), "( 1, 4, 5 )\n( 4, 2, 6 )\n( 5, 6, 3 )\n");

    // The first letter of a key names the column: entry (1, 0) is "XY".
    FixedMatrix lower;
    // The symmetric tensor above reads the same with swapped keys, so one entry without its mirror
    // image is needed to tell "XY" from "YX".
    lower(1, 0) = 9.0;
    Properties lowerSaved;
    lower.save(lowerSaved);
    EXPECT_EQ(lowerSaved.getJson()["XY"], 9.0);
    EXPECT_EQ(lowerSaved.getJson()["YX"], 0.0);

    EXPECT_EQ(fixedTypesText(FixedMatrix::Orthotropic(1, 2, 3)), "( 1, 0, 0 )\n( 0, 2, 0 )\n( 0, 0, 3 )\n");
    EXPECT_EQ(fixedTypesText(FixedMatrix::Isotropic(4)), "( 4, 0, 0 )\n( 0, 4, 0 )\n( 0, 0, 4 )\n");
    EXPECT_EQ(fixedTypesText(FixedMatrix::Null), "( 0, 0, 0 )\n( 0, 0, 0 )\n( 0, 0, 0 )\n");

    FixedMatrix copy = back;
    copy(0, 0) = -1.0;
    EXPECT_EQ(back(0, 0), 1.0);
    EXPECT_NE(copy.Data(), back.Data());
}

TEST(FixedMatrix, InverseProductAndMatrixVector) {
    FixedMatrix a;
    // The determinant is 2 * (-7) + 1 * (-4) + 0.5 * (-12) = -24, well away from zero, which
    // allows the tight tolerance of 1e-15 on the product below.
    double const entries[3][3] = {{2.0, -1.0, 0.5}, {0.0, 3.0, 1.0}, {4.0, 1.0, -2.0}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            a(i, j) = entries[i][j];
    FixedMatrix inverse = a;
    invert(inverse);
    FixedMatrix const identity = a * inverse;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(identity(i, j), i == j ? 1.0 : 0.0, 1e-15) << i << j;

    // The identity has to come back exactly, so these comparisons have no tolerance.
    FixedMatrix unit = FixedMatrix::Identity;
    invert(unit);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(unit(i, j), FixedMatrix::Identity(i, j));

    FixedMatrix singular = FixedMatrix::Null;
    try {
        invert(singular);
        ADD_FAILURE();
    } catch (std::invalid_argument const& e) {
        EXPECT_STREQ(e.what(), "Matrix is singular and cannot be inverted.");
    }
    // The rows are (1, 1, 0), (1, 1, 0) and (0, 0, 0): entries that are not zero, but a zero
    // determinant. After the refusal entry (0, 1) must still be 1, so invert may not write before
    // it has tested.
    FixedMatrix rankTwo = FixedMatrix::SymmetricTensor(1, 1, 0, 1, 0, 0);
    EXPECT_THROW(invert(rankTwo), std::invalid_argument);
    EXPECT_EQ(rankTwo(0, 1), 1.0);

    FixedVector const y = dot(a, FixedVector(1.0, 2.0, 3.0));
    // By rows: 2 - 2 + 1.5 = 1.5, 0 + 6 + 3 = 9 and 4 + 2 - 6 = 0.
    EXPECT_EQ(fixedTypesText(y), "[1.5, 9, 0]");
}

TEST(FixedMatrix, ExtremeEigenvaluesOfTheSymmetricPart) {
    struct Case {
        double m[3][3];
        double smallest, largest;
        double tolerance;
    };
    // A double eigenvalue (1, 3, 3) puts the arccos at the end of its range, where the closed form keeps only
    // about half the digits. The skew part of a non-symmetric matrix plays no part.
    Case const cases[] = {
        {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 1.0, 1.0, 0.0},
        {{{1, 0, 0}, {0, 2, 0}, {0, 0, 3}}, 1.0, 3.0, 1e-14},
        {{{2, 1, 0}, {1, 2, 0}, {0, 0, 3}}, 1.0, 3.0, 1e-7},
        {{{1, 7, 0}, {-7, 2, 0}, {0, 0, 5}}, 1.0, 5.0, 1e-14},
        {{{-4, 0, 0}, {0, 0, 0}, {0, 0, 0}}, -4.0, 0.0, 1e-7},
        {{{2, 1, 1}, {1, 2, 1}, {1, 1, 2}}, 1.0, 4.0, 1e-7},
    };
    // The third matrix has the block 2, 1, 1, 2 with eigenvalues 1 and 3 beside a further 3. In
    // the fourth, 7 and -7 cancel in the symmetric part and leave the diagonal 1, 2, 5. The last
    // has eigenvalues 1, 1 and 4. The matrices with exactly two equal eigenvalues get the
    // tolerance 1e-7, while the identity has to be exact.
    for (auto const& c : cases) {
        FixedMatrix m;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                m(i, j) = c.m[i][j];
        auto const [smallest, largest] = eigenvalue_extremes(m);
        EXPECT_NEAR(smallest, c.smallest, c.tolerance) << fixedTypesText(m);
        EXPECT_NEAR(largest, c.largest, c.tolerance) << fixedTypesText(m);
    }
}

TEST(ComplexMatrix, ArithmeticAndText) {
    fem::DenseMatrix re(2, 2), im(2, 2);
    re(0, 0) = 1;
    re(1, 1) = 2;
    im(0, 1) = -3;
    ComplexMatrix m(re, im);
    EXPECT_EQ(m.NumRows(), 2);
    EXPECT_EQ(m.NumCols(), 2);
    EXPECT_EQ(fixedTypesText(m), "1 + 0j 0 + -3j\n0 + 0j 2 + 0j");
    // The sum doubles m to 2, -6 and 4, so half of it prints like the original and twice of it
    // gives 4, -12 and 8.
    m += ComplexMatrix(re, im);
    EXPECT_EQ(fixedTypesText(m * 0.5), "1 + 0j 0 + -3j\n0 + 0j 2 + 0j");
    EXPECT_EQ(fixedTypesText(2.0 * m), "4 + 0j 0 + -12j\n0 + 0j 8 + 0j");
    try {
        m /= 0.0;
        ADD_FAILURE();
    } catch (std::invalid_argument const& e) {
        EXPECT_STREQ(e.what(), "Division by zero is not allowed.");
    }
    // Still the doubled value, so the refused division changed nothing; dividing by 4 next gives
    // 0.5, -1.5 and 1.
    EXPECT_EQ(m.real()(1, 1), 4.0);
    m /= 4.0;
    EXPECT_EQ(fixedTypesText(m), "0.5 + 0j 0 + -1.5j\n0 + 0j 1 + 0j");
    // A matrix without rows prints as an empty text, with no line break.
    EXPECT_EQ(fixedTypesText(ComplexMatrix(fem::DenseMatrix(), fem::DenseMatrix())), "");

    EXPECT_EQ(fixedTypesText(re), "1 0\n0 2");
    // The second argument counts digits after the point: 1.23456e-04 is shortened to 1.23e-04.
    EXPECT_EQ(to_string_sci(0.000123456, 2), "1.23e-04");
}

TEST(ComplexMatrix, SumsOfUnequalPartsAreRefusedWholly) {
    fem::DenseMatrix re(2, 2), im(2, 2);
    // Assigning a number fills all entries, so an addition that went through would turn 1 into 2
    // in the real part and 2 into 4 in the imaginary part.
    re = 1.0;
    im = 2.0;
    ComplexMatrix m(re, im);
    // Equal real parts, a smaller imaginary part: nothing may be added to either part.
    for (auto const& other : {ComplexMatrix(re, fem::DenseMatrix(1, 1)), ComplexMatrix(fem::DenseMatrix(3, 2), im)}) {
        // The second operand has the fault the other way round, a real part of the wrong shape
        // with a fitting imaginary part. Both shapes must be compared before the first addition.
        EXPECT_THROW(m += other, std::invalid_argument);
        EXPECT_EQ(m.real()(1, 1), 1.0);
        EXPECT_EQ(m.imag()(1, 1), 2.0);
    }
    // With no digits after the point, the point itself is left out as well.
    EXPECT_EQ(to_string_sci(-5.0, 0), "-5e+00");
}
