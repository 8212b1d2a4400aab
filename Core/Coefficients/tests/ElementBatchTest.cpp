// Whole-element evaluation: the map at a rule's points and the fields evaluated at all of them at once
// give the numbers of the point-by-point path (a transformation positioned at each point, its weight
// asked first, as an integration loop does), bit for bit.
#include "Core/Coefficients/ElementBatch.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Coefficients/tests/FieldTestMeshes.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"

#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using ostrel::ElementPoints;
using ostrel::FastFieldEvaluation;

using fieldtest::fill;
using fieldtest::makeMesh;
using fieldtest::Shape;

/// A scalar engine of the position without a whole-element path, and one that declares order 0.
class PositionEngine : public ostrel::ScalarEngine<PositionEngine> {
public:
    // Computes x² + sin(y)·z at the physical point. All three coordinates enter and the formula is
    // not linear, so a value taken at the wrong point or in the wrong order shows up in the
    // comparison.
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        fem::Vector x;
        T.Transform(ip, x);
        return x(0) * x(0) + std::sin(x(1)) * x(2);
    }
};

// Depends only on the element's attribute and number, which is what makes the declared order 0
// true. An engine whose value changed inside the element must not declare it, because one
// evaluation then stands for all points.
class AttributeEngine : public ostrel::ScalarEngine<AttributeEngine>, public ostrel::CoefficientOrderTrait {
public:
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const&) const {
        // Counts evaluations so that a test can tell one call per element from one call per point.
        // The counter is mutable because evaluate is const.
        ++calls;
        return 10.0 * T.Attribute + T.ElementNo;
    }
    int coefficientOrder() const override { return 0; }
    mutable int calls = 0;
};

} // namespace

TEST(ElementBatch, FieldsAtAllPointsEqualThePointByPointPath) {
    for (auto const type : {fem::Element::TETRAHEDRON, fem::Element::HEXAHEDRON})
        for (auto const shape : {Shape::Straight, Shape::Trilinear, Shape::Curved})
            for (int p = 1; p <= 3; ++p) {
                // The mesh, the collections, the spaces and the grid functions are declared in
                // this order because each refers to earlier ones, and destruction runs in reverse.
                auto mesh = makeMesh(type, shape);
                fem::H1_FECollection const h1(p, 3);
                fem::ND_FECollection const nd(p, 3);
                // Covers one scalar component, three components in the same nodal basis, and an
                // edge-based basis, since values, gradients and curls are transformed differently
                // between reference and physical element.
                fem::FiniteElementSpace scalarSpace(&mesh, &h1), vectorSpace(&mesh, &h1, 3),
                    edgeSpace(&mesh, &nd);
                fem::GridFunction scalar(&scalarSpace), vector(&vectorSpace), edge(&edgeSpace);
                fill(scalar);
                fill(vector);
                fill(edge);
                std::string const what = std::string(type == fem::Element::TETRAHEDRON ? "tet" : "hex") +
                                         " shape " + std::to_string(static_cast<int>(shape)) +
                                         " p=" + std::to_string(p);
                ElementPoints points;
                for (int e = 0; e < mesh.GetNE(); ++e) {
                    // The order matters: set chooses the element, map computes its geometry at the
                    // rule's points, and only then can the fields be evaluated at all points
                    // together.
                    points.set(mesh, e);
                    // The requested order grows with the field, 3, 5 and 7 for p = 1, 2 and 3, so
                    // the number of points per batch changes as well.
                    fem::IntegrationRule const& rule =
                        fem::IntRules.Get(points.transformation().GetGeometryType(), 2 * p + 1);
                    points.map(rule);
                    ASSERT_TRUE(points.mapped() && points.invertible()) << what;
                    int const n = rule.GetNPoints();
                    // Vector results are stored point after point with three components each, so
                    // component c of point q is at 3q + c. For q = 2 and c = 1 that is index 7.
                    std::vector<double> values(static_cast<std::size_t>(n)), gradients(3 * values.size()),
                        vectors(3 * values.size()), edges(3 * values.size()), curls(3 * values.size());
                    ASSERT_TRUE(FastFieldEvaluation::values(scalar, points, 0, values.data())) << what;
                    ASSERT_TRUE(FastFieldEvaluation::gradients(scalar, points, gradients.data())) << what;
                    ASSERT_TRUE(FastFieldEvaluation::vectorValues(vector, points, vectors.data())) << what;
                    ASSERT_TRUE(FastFieldEvaluation::vectorValues(edge, points, edges.data())) << what;
                    ASSERT_TRUE(FastFieldEvaluation::curls(edge, points, curls.data())) << what;
                    // A transformation of its own, filled by the mesh, keeps the reference path
                    // independent of whatever the batch object has stored.
                    fem::IsoparametricTransformation T;
                    mesh.GetElementTransformation(e, &T);
                    for (int q = 0; q < n; ++q) {
                        fem::IntegrationPoint const& ip = rule.IntPoint(q);
                        T.SetIntPoint(&ip);
                        // EXPECT_EQ compares doubles without tolerance. Even a reordered sum in
                        // one of the two paths can break this, so a change to the arithmetic has
                        // to be made in both.
                        EXPECT_EQ(points.weight(q), T.Weight()) << what << " element " << e << " point " << q;
                        fem::Vector one;
                        ASSERT_TRUE(FastFieldEvaluation::value(scalar, T, ip, one));
                        EXPECT_EQ(values[q], one(0)) << what;
                        // Reads the vector named one by reference at the time of the call, so it
                        // must run directly after the evaluation that filled it and before the
                        // next one overwrites it.
                        auto const same = [&](std::vector<double> const& batch, char const* field) {
                            for (int c = 0; c < 3; ++c)
                                EXPECT_EQ(batch[3 * q + c], one(c))
                                    << what << " " << field << " element " << e << " point " << q
                                    << " component " << c;
                        };
                        ASSERT_TRUE(FastFieldEvaluation::gradient(scalar, T, ip, one));
                        same(gradients, "gradient");
                        ASSERT_TRUE(FastFieldEvaluation::value(vector, T, ip, one));
                        same(vectors, "vector value");
                        ASSERT_TRUE(FastFieldEvaluation::value(edge, T, ip, one));
                        same(edges, "edge value");
                        ASSERT_TRUE(FastFieldEvaluation::curl(edge, T, ip, one));
                        same(curls, "curl");
                    }
                }
            }
}

// The engines' own interfaces, and engines without one: evaluated point by point as before, an engine of
// order 0 once per element.
TEST(ElementBatch, EnginesWithAndWithoutAWholeElementPath) {
    auto mesh = makeMesh(fem::Element::TETRAHEDRON, Shape::Trilinear);
    fem::H1_FECollection const h1(2, 3);
    fem::FiniteElementSpace space(&mesh, &h1);
    fem::GridFunction phi(&space);
    fill(phi);
    ostrel::FastGridFunctionCoefficient const value(&phi);
    ostrel::FastGradientGridFunctionCoefficient const gradient(&phi);
    PositionEngine const position;
    AttributeEngine const attribute;
    // The wrappers are built once and reused for all elements. Only the ElementPoints object
    // changes from one element to the next, so nothing belonging to an element may stay behind in
    // them.
    ostrel::ScalarPoints const values(value), positions(position), attributes(attribute);
    ostrel::VectorPoints const gradients(gradient);
    ElementPoints points;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        points.set(mesh, e);
        fem::IntegrationRule const& rule = fem::IntRules.Get(fem::Geometry::TETRAHEDRON, 4);
        points.map(rule);
        int const n = rule.GetNPoints();
        std::vector<double> v(static_cast<std::size_t>(n)), x(v.size()), a(v.size()), g(3 * v.size());
        values.evaluate(points, v.data());
        positions.evaluate(points, x.data());
        // The count is taken right before the batch call and compared right after it, so the
        // result does not depend on how many elements came earlier.
        int const before = attribute.calls;
        attributes.evaluate(points, a.data());
        // The rule has several points, yet the engine may be called only once, and its single
        // value has to fill all n entries of a.
        EXPECT_EQ(attribute.calls, before + 1);
        gradients.evaluate(points, g.data());
        fem::IsoparametricTransformation T;
        mesh.GetElementTransformation(e, &T);
        for (int q = 0; q < n; ++q) {
            fem::IntegrationPoint const& ip = rule.IntPoint(q);
            T.SetIntPoint(&ip);
            // The result is not needed. The call repeats what an integration loop does, asking for
            // the weight before the coefficient, so that both paths start from the same state of
            // T.
            T.Weight();
            EXPECT_EQ(v[q], const_cast<ostrel::FastGridFunctionCoefficient&>(value).Eval(T, ip));
            EXPECT_EQ(x[q], const_cast<PositionEngine&>(position).Eval(T, ip));
            // Compared with the formula instead of a call to Eval, so the engine is not invoked
            // here. Element 2 with attribute 1, for example, must give 12 at each point.
            EXPECT_EQ(a[q], 10.0 * mesh.GetAttribute(e) + e);
            fem::Vector G;
            const_cast<ostrel::FastGradientGridFunctionCoefficient&>(gradient).Eval(G, T, ip);
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(g[3 * q + c], G(c));
        }
    }
}

// Where the map is not known at the points (a 2-D mesh), fields decline and engines go point by point.
TEST(ElementBatch, ElementsOutsideTheWholeElementPathAreDeclined) {
    auto flat = fem::Mesh::MakeCartesian2D(2, 2, fem::Element::QUADRILATERAL);
    fem::H1_FECollection const h1(1, 2);
    fem::FiniteElementSpace space(&flat, &h1);
    fem::GridFunction phi(&space);
    fill(phi);
    ElementPoints points;
    // Element 1 and not 0, so an element number that was lost on the way would be more likely to
    // show.
    points.set(flat, 1);
    fem::IntegrationRule const& rule = fem::IntRules.Get(fem::Geometry::SQUARE, 3);
    points.map(rule);
    EXPECT_FALSE(points.mapped());
    // Has room for three numbers per point, enough for the scalar values as well as the gradients.
    std::vector<double> out(3 * static_cast<std::size_t>(rule.GetNPoints()));
    // Declining means returning false, which leaves it to the caller to evaluate point by point.
    // It is not an error and nothing is thrown.
    EXPECT_FALSE(FastFieldEvaluation::gradients(phi, points, out.data()));
    EXPECT_FALSE(FastFieldEvaluation::values(phi, points, 0, out.data()));
    fem::IsoparametricTransformation T;
    flat.GetElementTransformation(1, &T);
    for (int q = 0; q < rule.GetNPoints(); ++q) {
        T.SetIntPoint(&rule.IntPoint(q));
        // The weight stays available without the map and must still equal the transformation's
        // own.
        EXPECT_EQ(points.weight(q), T.Weight());
    }
    // A degenerate element: its map has no inverse, and gradients decline.
    auto cube = fem::Mesh::MakeCartesian3D(1, 1, 1, fem::Element::TETRAHEDRON);
    // Pressing all vertices into the plane z = 0 leaves each tetrahedron without volume. The
    // Jacobian then has a row of zeros and determinant 0, and a physical gradient would need its
    // inverse.
    for (int v = 0; v < cube.GetNV(); ++v)
        cube.GetVertex(v)[2] = 0.0;
    fem::H1_FECollection const h13(1, 3);
    fem::FiniteElementSpace flatSpace(&cube, &h13);
    fem::GridFunction psi(&flatSpace);
    fill(psi);
    points.set(cube, 0);
    points.map(fem::IntRules.Get(fem::Geometry::TETRAHEDRON, 2));
    EXPECT_FALSE(points.invertible());
    EXPECT_FALSE(FastFieldEvaluation::gradients(psi, points, out.data()));
}

// The map at the points of whatever rule comes next: rules of one size at other points, of other sizes,
// and other elements, one after the other on one object (the transformation's own numbers each time).
TEST(ElementBatch, EachRuleGetsTheMapAtItsOwnPoints) {
    for (auto const shape : {Shape::Trilinear, Shape::Curved}) {
        auto mesh = makeMesh(fem::Element::HEXAHEDRON, shape);
        // This rule is used first and last in the sequence below, so the object also has to return
        // to points it has already seen after working with others.
        fem::IntegrationRule const& gauss = fem::IntRules.Get(fem::Geometry::CUBE, 3);
        // The same number of points elsewhere in the cube, and a rule of another size.
        fem::IntegrationRule moved(gauss.GetNPoints());
        for (int q = 0; q < gauss.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = gauss.IntPoint(q);
            // The new coordinates stay within the unit cube: x lands between 0.05 and 0.95, y is
            // squared and z is mirrored. With the number of points unchanged, an object that
            // compared only sizes would wrongly keep the earlier map.
            moved.IntPoint(q).Set(0.9 * ip.x + 0.05, ip.y * ip.y, 1.0 - ip.z, ip.weight);
        }
        fem::IntegrationRule const& finer = fem::IntRules.Get(fem::Geometry::CUBE, 5);
        ElementPoints points;
        // For each element the sequence changes the points at equal size, then the size, then goes
        // back to the start. The next element begins with the rule the last one ended on, so a map
        // kept for the rule alone would be caught too.
        for (int e = 0; e < mesh.GetNE(); ++e)
            for (fem::IntegrationRule const* rule :
                 {&gauss, static_cast<fem::IntegrationRule const*>(&moved), &finer, &gauss}) {
                points.set(mesh, e);
                points.map(*rule);
                ASSERT_TRUE(points.mapped());
                fem::IsoparametricTransformation T;
                mesh.GetElementTransformation(e, &T);
                for (int q = 0; q < rule->GetNPoints(); ++q) {
                    T.SetIntPoint(&rule->IntPoint(q));
                    fem::DenseMatrix const& J = T.Jacobian();
                    EXPECT_EQ(points.weight(q), T.Weight()) << "element " << e << " point " << q;
                    // The two sides store the matrix in opposite order. In A the first index is
                    // the reference direction i and the second the coordinate r, whereas J has
                    // coordinates as rows, so A[0][2] has to equal J(2, 0).
                    for (int i = 0; i < 3; ++i)
                        for (int r = 0; r < 3; ++r)
                            EXPECT_EQ(points.jacobian(q).A[i][r], J(r, i))
                                << "element " << e << " point " << q << " entry " << r << ", " << i;
                }
            }
    }
}

// A tetrahedron whose geometry nodes are its vertices is mapped from the vertex coordinates, and its
// transformation is filled only when asked for: the element's attribute, geometry, map and transformation
// are the mesh's own in every kind of geometry, also after an element of another kind was held.
TEST(ElementBatch, TheMapFromTheVerticesAndTheTransformationOnDemand) {
    struct Case {
        char const* name;
        fem::Element::Type type;
        Shape shape;
        bool nodesAtVertices; // first-order nodes made from the vertices
    };
    Case const cases[] = {
        {"straight tet", fem::Element::TETRAHEDRON, Shape::Straight, false},
        {"tet with nodes at the vertices", fem::Element::TETRAHEDRON, Shape::Straight, true},
        {"bent tet", fem::Element::TETRAHEDRON, Shape::Trilinear, false},
        {"curved tet", fem::Element::TETRAHEDRON, Shape::Curved, false},
        {"straight hex", fem::Element::HEXAHEDRON, Shape::Straight, false},
    };
    // Straight and bent tetrahedra, with and without nodes, go through the same checks, so it does
    // not matter to the caller which way the map was obtained.
    for (Case const& c : cases) {
        auto mesh = makeMesh(c.type, c.shape);
        // Gives the mesh first-order nodes while leaving the elements' shape as it is, so the
        // geometry is now described by nodes although it is still that of the vertices.
        if (c.nodesAtVertices) mesh.SetCurvature(1);
        // Attributes run through 3, 4, 5, 6 and start again, so element 5 has 4. Neighbouring
        // elements differ, which exposes an attribute left over from the previous one.
        for (int e = 0; e < mesh.GetNE(); ++e)
            mesh.SetAttribute(e, 3 + e % 4);
        // Taken from the first element and used for all of them, which works because each mesh
        // here is made with a single element type.
        fem::IntegrationRule const& rule = fem::IntRules.Get(mesh.GetElementGeometry(0), 3);
        ElementPoints points;
        for (int e = 0; e < mesh.GetNE(); ++e) {
            points.set(mesh, e);
            // Attribute and geometry are asked for before map and before the transformation, so
            // they must be right without either.
            EXPECT_EQ(points.attribute(), 3 + e % 4) << c.name << " element " << e;
            EXPECT_EQ(points.geometry(), mesh.GetElementGeometry(e)) << c.name;
            points.map(rule);
            fem::IsoparametricTransformation T;
            mesh.GetElementTransformation(e, &T);
            for (int q = 0; q < rule.GetNPoints(); ++q) {
                T.SetIntPoint(&rule.IntPoint(q));
                EXPECT_EQ(points.weight(q), T.Weight()) << c.name << " element " << e << " point " << q;
                for (int i = 0; i < 3; ++i)
                    for (int r = 0; r < 3; ++r)
                        EXPECT_EQ(points.jacobian(q).A[i][r], T.Jacobian()(r, i))
                            << c.name << " element " << e;
            }
            // Asked for after the map (odd elements) or before the next element's (even ones).
            if (e % 2 == 0) continue;
            // Even elements skip this part, so their transformation is never requested by the
            // test. The odd element that follows must therefore get one filled for itself, with
            // nothing taken from the element before.
            fem::IsoparametricTransformation const& held = points.transformation();
            EXPECT_EQ(held.ElementNo, e) << c.name;
            EXPECT_EQ(held.Attribute, 3 + e % 4) << c.name;
            EXPECT_EQ(held.ElementType, fem::ElementTransformation::ELEMENT) << c.name;
            EXPECT_EQ(held.GetGeometryType(), T.GetGeometryType()) << c.name;
            // Holds one column per geometry node and one row per coordinate. The widths are
            // asserted equal first, so the loop cannot read past the end of the smaller matrix.
            fem::DenseMatrix const& P = held.GetPointMat();
            ASSERT_EQ(P.Width(), T.GetPointMat().Width()) << c.name;
            for (int k = 0; k < P.Width(); ++k)
                for (int r = 0; r < 3; ++r)
                    EXPECT_EQ(P(r, k), T.GetPointMat()(r, k)) << c.name << " element " << e;
        }
    }
}
