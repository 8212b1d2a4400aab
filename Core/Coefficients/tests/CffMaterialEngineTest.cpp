/*
 * Checks that CffMaterialEngine evaluates the property of whichever material lists the element's
 * attribute, for scalar, vector and matrix values. Material and Model carry just what the engine
 * takes from them: attribute lists, markers and property getters. A test builds a model, hands the
 * engine a pointer to a getter, and evaluates at a chosen attribute. The cases cover the fallback
 * to the first material, the NaN for attributes the model acts on without a material, the combined
 * polynomial order, and the refusal of a model without materials.
 */
#include "Base/Traits/MaterialTraits.hpp"
#include "Core/Coefficients/CffMaterialEngine.hpp"
#include "Core/Coefficients/tests/TestTransformation.hpp"

#include "Fem/general/array.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Material::getTensor takes a Model while Model derives from a template over Material, so the name
// is declared first and getTensor is defined once both types are complete.
class Model;

/// A material as models hold them: the real material traits, plus the property getters the engines
/// take from it.
class Material : public MaterialTrait {
public:
    // The same list fills the volume marker and the attribute array, so the two describe the same
    // set of attributes.
    Material(std::vector<int> const& list, double value, int order = 0)
        : value(value), order(order), marker(Where::Volume, list) {
        for (int a : list)
            attributes.Append(a);
    }
    std::string_view getName() const override { return "material"; }
    fem::Array<int> const& getAttributes() const override { return attributes; }
    Marker const& getMarker() const override { return marker; }

    std::shared_ptr<fem::Coefficient const> getConductivity() const;
    std::shared_ptr<fem::VectorCoefficient const> getMagnetisation() const {
        return std::make_shared<CffConstantVector::CffEngine>(value, 2 * value, 3 * value);
    }
    /// Scaled by the model's number of materials, to show the model reaches the getter.
    std::shared_ptr<fem::MatrixCoefficient const> getTensor(Model const& model) const;

    double value;
    // Read when getConductivity is called. A negative value selects the engine that states no
    // order.
    int order;

private:
    fem::Array<int> attributes;
    Marker marker;
};

/// A constant of a stated polynomial order (−1: the order is not stated).
class Ordered : public ostrel::ScalarEngine<Ordered>, public ostrel::CoefficientOrderTrait {
public:
    Ordered(double value, int order) : value(value), order(order) {}
    double evaluate(fem::ElementTransformation&, fem::IntegrationPoint const&) const { return value; }
    int coefficientOrder() const override { return order; }

private:
    double value;
    int order;
};

// Lacks CoefficientOrderTrait, so nothing can be asked about its order. It drives the case where
// the combined order is −1.
class Unordered : public ostrel::ScalarEngine<Unordered> {
public:
    double evaluate(fem::ElementTransformation&, fem::IntegrationPoint const&) const { return 0.0; }
};

std::shared_ptr<fem::Coefficient const> Material::getConductivity() const {
    if (order < 0) return std::make_shared<Unordered>();
    return std::make_shared<Ordered>(value, order);
}

/// A model as the engines see it: its material list and its marker.
class Model : public AddMaterialsTrait<Material>, public MarkerTrait {
public:
    // The acting attributes are independent of those the materials list. An attribute found here
    // but in no material is what the tests call unassigned.
    explicit Model(std::vector<int> const& acting = {}) : marker(Where::Volume, acting) {}
    Marker const& getMarker() const override { return marker; }

private:
    Marker marker;
};

// The factor makes the result depend on the model: value 20 in a model of two materials gives 40
// on the diagonal.
std::shared_ptr<fem::MatrixCoefficient const> Material::getTensor(Model const& model) const {
    return std::make_shared<CffConstantMatrix::CffEngine>(
        FixedMatrix::Isotropic(value * static_cast<double>(model.getMaterials().size())));
}

class Conductivity : public CffMaterialEngine<CffEngineValueType::Scalar> {
public:
    // With unassigned true, an acting attribute without a material evaluates to NaN; with false it
    // takes the first material's value.
    Conductivity(Model const& model, bool unassigned) {
        initialize(model, &Material::getConductivity, unassigned);
    }
};

// The zero matrix and offset collapse the element to the origin. That is enough here, because the
// engines under test depend on the attribute and not on position. Eval is not const, hence the
// const_cast.
double at(fem::Coefficient const& engine, int attribute) {
    fem::DenseMatrix A(3, 3);
    A = 0.0;
    fem::Vector b(3);
    b = 0.0;
    AffineTransformation T(A, b);
    T.Attribute = attribute;
    fem::IntegrationPoint ip;
    T.SetIntPoint(&ip);
    return const_cast<fem::Coefficient&>(engine).Eval(T, ip);
}

// Attributes 1 and 2 give 10 and attribute 3 gives 20. Attribute 4 is acting but has no material.
Model twoMaterials() {
    Model model({1, 2, 3, 4});
    model.addMaterials({std::make_shared<Material>(std::vector<int>{1, 2}, 10.0),
                        std::make_shared<Material>(std::vector<int>{3}, 20.0)});
    return model;
}

} // namespace

TEST(CffMaterialEngine, EachAttributeEvaluatesItsMaterial) {
    Model model = twoMaterials();
    struct Case {
        bool unassigned;
        int attribute;
        double value; // NaN: the unassigned engine
    };
    // Attribute 4 is the one the flag changes: 10 without it, NaN with it. Attributes 9, 0 and −1
    // lie outside the model's marker and fall back to the first material, 10.
    Case const cases[] = {
        {false, 1, 10},  {false, 2, 10}, {false, 3, 20}, {false, 4, 10}, {false, 9, 10},
        {false, -1, 10}, {true, 3, 20},  {true, 4, NAN}, {true, 9, 10},  {true, 0, 10},
    };
    for (auto const& c : cases) {
        Conductivity const engine(model, c.unassigned);
        double const v = at(engine, c.attribute);
        // NaN compares unequal even to itself, so EXPECT_EQ cannot check it.
        if (std::isnan(c.value))
            EXPECT_TRUE(std::isnan(v)) << c.attribute;
        else
            EXPECT_EQ(v, c.value) << c.unassigned << " attribute " << c.attribute;
    }
    // A later material listing an attribute takes it over.
    model.addMaterial(std::make_shared<Material>(std::vector<int>{2}, 30.0));
    EXPECT_EQ(at(Conductivity(model, false), 2), 30.0);
}

TEST(CffMaterialEngine, VectorAndMatrixKindsAndTheUnassignedNaN) {
    Model const model = twoMaterials();
    CffMaterialEngine<CffEngineValueType::Vector> vector;
    vector.initialize(model, &Material::getMagnetisation, true);
    CffMaterialEngine<CffEngineValueType::Matrix> matrix;
    // getTensor needs the model as an argument, so it goes through initialize_with_model instead
    // of initialize.
    matrix.initialize_with_model(model, &Material::getTensor, true);
    ostrel::require_reentrant(vector, "test");
    ostrel::require_reentrant(matrix, "test");

    fem::DenseMatrix A(3, 3);
    A = 0.0;
    fem::Vector b(3);
    b = 0.0;
    AffineTransformation T(A, b);
    fem::IntegrationPoint ip;
    T.SetIntPoint(&ip);
    for (int attribute : {3, 4}) {
        T.Attribute = attribute;
        fem::Vector v(3);
        vector.Eval(v, T, ip);
        fem::DenseMatrix m(3, 3);
        matrix.Eval(m, T, ip);
        for (int i = 0; i < 3; ++i) {
            // Attribute 3 belongs to the material of value 20, so the vector is 20, 40, 60.
            // Attribute 4 is unassigned, and there the off-diagonal entries must be NaN too.
            if (attribute == 3) {
                EXPECT_EQ(v(i), 20.0 * (i + 1));
                EXPECT_EQ(m(i, i), 40.0);
            } else {
                EXPECT_TRUE(std::isnan(v(i)));
                for (int j = 0; j < 3; ++j)
                    EXPECT_TRUE(std::isnan(m(i, j)));
            }
        }
    }
}

TEST(CffMaterialEngine, OrdersAndRefusals) {
    Model model = twoMaterials();
    // The combined order is the largest of the materials' orders, here 2 out of 1 and 2. A fresh
    // Conductivity is built after each change so that the getters see the new order.
    model.getMaterials()[0]->order = 1;
    model.getMaterials()[1]->order = 2;
    EXPECT_EQ(Conductivity(model, false).coefficientOrder(), 2);
    EXPECT_EQ(Conductivity(model, true).coefficientOrder(), 2); // the NaN constant has order 0
    // One material without a stated order makes the whole order unknown, although the other still
    // states 1.
    model.getMaterials()[1]->order = -1;
    EXPECT_EQ(Conductivity(model, false).coefficientOrder(), -1);

    Model const empty;
    try {
        Conductivity const engine(empty, false);
        ADD_FAILURE() << "a model without materials";
    } catch (std::invalid_argument const& e) {
        EXPECT_NE(std::string(e.what()).find("has no material"), std::string::npos);
    }
    // With the unassigned engine the same lack of materials is accepted, and the acting attribute
    // 1 gives NaN.
    EXPECT_TRUE(std::isnan(at(Conductivity(Model({1}), true), 1)));
}
