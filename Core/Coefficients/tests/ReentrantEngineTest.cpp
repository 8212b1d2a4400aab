// The engine templates size the output before the concrete engine writes into it: whatever a caller
// hands in (an empty vector, a larger matrix), an engine that writes its entries directly is safe.
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/CffVectorComponent.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Coefficients/tests/TestTransformation.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>

namespace {

/// Writes (x + 1, x + 2, x + 3) entry by entry, trusting the output to have three entries.
class Counting : public ostrel::VectorEngine<Counting> {
public:
    Counting() : VectorEngine(3) {}
    void evaluate(fem::Vector& V, fem::ElementTransformation&, fem::IntegrationPoint const& ip) const {
        for (int i = 0; i < 3; ++i)
            V(i) = ip.x + i + 1;
    }
};

/// A 2 x 3 matrix with K(i, j) = 10 i + j, written entry by entry.
class Grid : public ostrel::MatrixEngine<Grid> {
public:
    Grid() : MatrixEngine(2, 3) {}
    void evaluate(fem::DenseMatrix& K, fem::ElementTransformation&, fem::IntegrationPoint const&) const {
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 3; ++j)
                K(i, j) = 10.0 * i + j;
    }
};

/// (1 + 2i, x, −i) written entry by entry.
class Phasor : public ostrel::ComplexVectorEngine<Phasor> {
public:
    Phasor() : ComplexVectorEngine(3) {}
    void evaluate(fem::ComplexVector& V, fem::ElementTransformation&, fem::IntegrationPoint const& ip) const {
        V[0] = {1.0, 2.0};
        V[1] = {ip.x, 0.0};
        V[2] = {0.0, -1.0};
    }
};

struct Point {
    fem::DenseMatrix A{3, 3};
    fem::Vector b{3};
    AffineTransformation T;
    fem::IntegrationPoint ip;
    Point() : T((A = 0.0, A), (b = 0.0, b)) {
        ip.x = 0.5;
        T.SetIntPoint(&ip);
    }
};

} // namespace

TEST(EngineOutputSizing, VectorEnginesSizeWhatTheyAreHanded) {
    Point p;
    Counting engine;
    for (int handed : {0, 1, 3, 7}) {
        fem::Vector V(handed);
        engine.Eval(V, p.T, p.ip);
        ASSERT_EQ(V.Size(), 3) << "handed a vector of " << handed;
        EXPECT_EQ(V(0), 1.5);
        EXPECT_EQ(V(1), 2.5);
        EXPECT_EQ(V(2), 3.5);
    }
}

TEST(EngineOutputSizing, MatrixEnginesSizeWhatTheyAreHanded) {
    Point p;
    Grid engine;
    for (auto [h, w] : {std::array{0, 0}, std::array{3, 2}, std::array{5, 5}}) {
        fem::DenseMatrix K(h, w);
        engine.Eval(K, p.T, p.ip);
        ASSERT_EQ(K.Height(), 2) << h << " x " << w;
        ASSERT_EQ(K.Width(), 3) << h << " x " << w;
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 3; ++j)
                EXPECT_EQ(K(i, j), 10.0 * i + j);
    }
}

TEST(EngineOutputSizing, ComplexEnginesAndTheirPartsSizeWhatTheyAreHanded) {
    Point p;
    Phasor engine;
    fem::ComplexVector V;
    engine.Eval(V, p.T, p.ip);
    ASSERT_EQ(V.Size(), 3);
    EXPECT_EQ(V[0], std::complex<double>(1.0, 2.0));
    EXPECT_EQ(V[1], std::complex<double>(0.5, 0.0));
    fem::Vector re;
    fem::Vector im;
    engine.real().Eval(re, p.T, p.ip);
    engine.imag().Eval(im, p.T, p.ip);
    ASSERT_EQ(re.Size(), 3);
    ASSERT_EQ(im.Size(), 3);
    EXPECT_EQ(re(1), 0.5);
    EXPECT_EQ(im(0), 2.0);
    EXPECT_EQ(im(2), -1.0);
}

// A vector built from three scalar functions, handed an unsized vector as a boundary load does.
TEST(EngineOutputSizing, ComponentVectorIntoAnUnsizedVector) {
    Point p;
    CffVectorComponent::CffEngine engine(std::array<std::shared_ptr<fem::Coefficient const>, 3>{
        std::make_shared<CffConstantScalar::CffEngine const>(0.0),
        std::make_shared<CffConstantScalar::CffEngine const>(-2.0),
        std::make_shared<CffConstantScalar::CffEngine const>(500.0)});
    fem::Vector V;
    engine.Eval(V, p.T, p.ip);
    ASSERT_EQ(V.Size(), 3);
    EXPECT_EQ(V(0), 0.0);
    EXPECT_EQ(V(1), -2.0);
    EXPECT_EQ(V(2), 500.0);
}
