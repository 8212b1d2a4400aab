/*
 * Checks fast evaluation of finite element fields (values, gradients, curls) against the library's
 * own evaluation, at single points and over whole elements. The pointwise tests build a mesh, a
 * space and a filled field, set a point on an element transformation, and compare the two results
 * within a tolerance scaled by the library's number. Where the fast path does not apply, it
 * reports false, and the coefficient classes are then expected to give the library's result. The
 * later tests compare runs on different thread counts bit for bit, follow the size of the
 * per-thread table cache, and check the field order reported on large meshes. Thread settings
 * belong to the process, so two of the tests save them first and put them back at the end.
 */
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Coefficients/CoefficientOrder.hpp"
#include "Core/Coefficients/tests/FieldTestMeshes.hpp"
#include "Core/Machine/Threads.hpp"

#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using ostrel::FastFieldEvaluation;

using fieldtest::fill;
using fieldtest::makeMesh;
using fieldtest::Shape;

// The first four points have coordinates summing to at most 1 (0.6 + 0.1 + 0.05 = 0.75), so they
// lie in the reference tetrahedron as well as in the cube; the last is a vertex. A cube gets two
// more that a tetrahedron could not hold: (0.9, 0.2, 0.7) sums to 1.8, and (1, 1, 1) is the far
// corner. That makes 6 points for a cube and 4 otherwise, and the thread test below sizes its
// output by that 6.
std::vector<fem::IntegrationPoint> points(int geometry) {
    std::vector<fem::IntegrationPoint> list;
    double const samples[][3] = {{0.1, 0.2, 0.3}, {0.25, 0.25, 0.25}, {0.6, 0.1, 0.05}, {0.0, 0.0, 0.0}};
    double const cube[][3] = {{0.9, 0.2, 0.7}, {1.0, 1.0, 1.0}};
    for (auto const& p : samples) {
        fem::IntegrationPoint ip;
        ip.Set3(p[0], p[1], p[2]);
        list.push_back(ip);
    }
    if (geometry == fem::Geometry::CUBE)
        for (auto const& p : cube) {
            fem::IntegrationPoint ip;
            ip.Set3(p[0], p[1], p[2]);
            list.push_back(ip);
        }
    return list;
}

// The tolerance is absolute near zero and relative for large numbers: a library value of 0 allows
// 1e-13, a value of 9 allows 1e-12. A size mismatch leaves this helper before the loop can index
// past the shorter vector, but the calling test goes on, since a fatal assertion returns from the
// function it stands in.
void expectClose(fem::Vector const& fast, fem::Vector const& library, std::string const& what) {
    ASSERT_EQ(fast.Size(), library.Size()) << what;
    for (int i = 0; i < fast.Size(); ++i)
        EXPECT_NEAR(fast(i), library(i), 1e-13 * (1.0 + std::abs(library(i)))) << what << " component " << i;
}

} // namespace

// Two element types, three shapes and three orders give 18 combinations, each with its own mesh
// and spaces. A failed coverage assertion ends the whole test, whereas a numeric mismatch is
// recorded and the loops continue.
TEST(FastFieldEvaluation, EqualsTheLibraryOnH1AndNedelecFields) {
    for (auto const type : {fem::Element::TETRAHEDRON, fem::Element::HEXAHEDRON})
        for (auto const shape : {Shape::Straight, Shape::Trilinear, Shape::Curved})
            for (int p = 1; p <= 3; ++p) {
                // Declared before the collections, spaces and fields, because the spaces keep the
                // mesh's address and the fields their space's; destruction in reverse order then
                // leaves no pointer dangling.
                auto mesh = makeMesh(type, shape);
                fem::H1_FECollection const h1(p, 3);
                fem::ND_FECollection const nd(p, 3);
                fem::FiniteElementSpace scalarSpace(&mesh, &h1);
                // Same collection as the scalar space, but with three components per node, so the
                // value of this field is a 3-vector built from scalar shape functions.
                fem::FiniteElementSpace vectorSpace(&mesh, &h1, 3);
                fem::FiniteElementSpace edgeSpace(&mesh, &nd);
                fem::GridFunction scalar(&scalarSpace), vector(&vectorSpace), edge(&edgeSpace);
                fill(scalar);
                fill(vector);
                fill(edge);
                std::string const what = std::string(type == fem::Element::TETRAHEDRON ? "tet" : "hex") +
                                         " shape " + std::to_string(static_cast<int>(shape)) +
                                         " p=" + std::to_string(p);
                for (int e = 0; e < mesh.GetNE(); ++e) {
                    fem::IsoparametricTransformation T;
                    mesh.GetElementTransformation(e, &T);
                    for (auto const& ip : points(T.GetGeometryType())) {
                        // Has to come before the comparisons: GetGradient and GetCurl take no
                        // point argument and read the one set here. The transformation keeps the
                        // address, which stays good because the range-for holds the list of points
                        // until the loop ends.
                        T.SetIntPoint(&ip);
                        fem::Vector fast, library;
                        // The return value is asserted first because after a false there would be
                        // no fast result to compare.
                        ASSERT_TRUE(FastFieldEvaluation::value(scalar, T, ip, fast)) << what;
                        // GetValue returns a plain number; wrapping it in a vector of size 1 lets
                        // expectClose also check that the fast path sized its output to one
                        // component.
                        library.SetSize(1);
                        library(0) = scalar.GetValue(T, ip);
                        expectClose(fast, library, what + " H1 value");

                        // The output vector still has size 1 from the value above, so the size
                        // check in expectClose also shows that the gradient resizes it to the
                        // three components of the library's result.
                        ASSERT_TRUE(FastFieldEvaluation::gradient(scalar, T, ip, fast)) << what;
                        scalar.GetGradient(T, library);
                        expectClose(fast, library, what + " H1 gradient");

                        ASSERT_TRUE(FastFieldEvaluation::value(vector, T, ip, fast)) << what;
                        vector.GetVectorValue(T, ip, library);
                        expectClose(fast, library, what + " vector H1 value");

                        ASSERT_TRUE(FastFieldEvaluation::value(edge, T, ip, fast)) << what;
                        edge.GetVectorValue(T, ip, library);
                        expectClose(fast, library, what + " ND value");

                        ASSERT_TRUE(FastFieldEvaluation::curl(edge, T, ip, fast)) << what;
                        edge.GetCurl(T, library);
                        expectClose(fast, library, what + " ND curl");
                    }
                }
            }
}

// An integration loop asks for the weight before the field: the gradient then takes the Jacobian the
// transformation holds, which must give the very numbers of the gradient's own evaluation of it (and a
// Jacobian held for another point must not be taken).
TEST(FastFieldEvaluation, GradientWithTheTransformationsJacobianEqualsItsOwn) {
    // Comparisons in this test are exact, with no tolerance: reusing a held Jacobian has to
    // reproduce the same bits as evaluating it anew.
    for (auto const type : {fem::Element::TETRAHEDRON, fem::Element::HEXAHEDRON})
        for (auto const shape : {Shape::Straight, Shape::Curved}) {
            auto mesh = makeMesh(type, shape);
            fem::H1_FECollection const h1(2, 3);
            fem::FiniteElementSpace space(&mesh, &h1);
            fem::GridFunction phi(&space);
            fill(phi);
            for (int e = 0; e < mesh.GetNE(); ++e) {
                fem::IsoparametricTransformation T;
                mesh.GetElementTransformation(e, &T);
                // Kept in a named vector since the transformation stores the address of the point
                // it is set to, and since the second half of the loop body needs a neighbouring
                // point from the same list.
                std::vector<fem::IntegrationPoint> const at = points(T.GetGeometryType());
                for (std::size_t q = 0; q < at.size(); ++q) {
                    fem::Vector own, held, other;
                    T.SetIntPoint(&at[q]);
                    // Taken straight after SetIntPoint and before Weight() is asked for, so this
                    // is the gradient that has to evaluate the Jacobian itself.
                    ASSERT_TRUE(FastFieldEvaluation::gradient(phi, T, at[q], own));
                    // The call matters as much as the check: asking for the weight makes the
                    // transformation evaluate its Jacobian and keep it. Moved above the first
                    // gradient, it would leave both gradients on the same path and the comparison
                    // would show nothing.
                    ASSERT_GT(std::abs(T.Weight()), 0.0); // the Jacobian is now held at at[q]
                    // The result is dropped. The call sits between the weight and the second
                    // gradient so that the equality below must also hold with a position evaluated
                    // in between.
                    FastFieldEvaluation::position(T, at[q]);
                    ASSERT_TRUE(FastFieldEvaluation::gradient(phi, T, at[q], held));
                    for (int i = 0; i < 3; ++i)
                        EXPECT_EQ(held(i), own(i)) << "element " << e << " point " << q;
                    // Held at at[q], asked at another point: the gradient there, as evaluated alone.
                    fem::IntegrationPoint const& next = at[(q + 1) % at.size()];
                    // T is still set to at[q] and holds that point's Jacobian, while the argument
                    // names another point. On a curved element the two Jacobians can differ, so
                    // taking the held one would show up as a different gradient.
                    ASSERT_TRUE(FastFieldEvaluation::gradient(phi, T, next, other));
                    // A second transformation of the same element that has not been asked for a
                    // weight, which makes its gradient the independent reference for the
                    // neighbouring point.
                    fem::IsoparametricTransformation fresh;
                    mesh.GetElementTransformation(e, &fresh);
                    fresh.SetIntPoint(&next);
                    ASSERT_TRUE(FastFieldEvaluation::gradient(phi, fresh, next, own));
                    for (int i = 0; i < 3; ++i)
                        EXPECT_EQ(other(i), own(i)) << "element " << e << " point " << q;
                }
            }
        }
}

// Compares with the dofs directly instead of the library's evaluation, so an error shared by both
// evaluators would still show.
TEST(FastFieldEvaluation, LinearFieldAtVerticesAndCentroid) {
    auto mesh = makeMesh(fem::Element::TETRAHEDRON, Shape::Straight);
    fem::H1_FECollection const h1(1, 3);
    fem::FiniteElementSpace space(&mesh, &h1);
    fem::GridFunction gf(&space);
    fill(gf);
    fem::IsoparametricTransformation T;
    mesh.GetElementTransformation(3, &T);
    fem::Array<int> dofs;
    // For order 1 the element's four dofs belong to its four vertices, in the order of the
    // reference vertices listed below, so dofs[v] can index the field directly.
    space.GetElementDofs(3, dofs);
    double const vertices[4][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    double mean = 0.0;
    fem::Vector out;
    for (int v = 0; v < 4; ++v) {
        fem::IntegrationPoint ip;
        ip.Set3(vertices[v][0], vertices[v][1], vertices[v][2]);
        ASSERT_TRUE(FastFieldEvaluation::value(gf, T, ip, out));
        // At vertex v one linear shape function is 1 and the other three are 0, which leaves just
        // that vertex's dof.
        EXPECT_NEAR(out(0), gf(dofs[v]), 1e-15);
        mean += gf(dofs[v]) / 4;
    }
    fem::IntegrationPoint centroid;
    centroid.Set3(0.25, 0.25, 0.25);
    ASSERT_TRUE(FastFieldEvaluation::value(gf, T, centroid, out));
    // At the centroid the four linear shape functions are 1/4 each, so the value is the mean of
    // the dofs: 1, 2, 3 and 4 would give 2.5.
    EXPECT_NEAR(out(0), mean, 1e-15);
}

// Goes through the cases the fast path turns down, asserting false from the direct call. Where a
// coefficient class is used as well, it must still deliver the library's result, whether the fast
// path covers the case or not.
TEST(FastFieldEvaluation, UncoveredCasesFallBackToTheLibrary) {
    auto mesh = makeMesh(fem::Element::HEXAHEDRON, Shape::Trilinear);
    // Built with the same arguments as the first mesh, so what sets its elements apart is the mesh
    // they belong to, not their type or shape.
    auto other = makeMesh(fem::Element::HEXAHEDRON, Shape::Trilinear);
    fem::H1_FECollection const h1(2, 3);
    fem::L2_FECollection const l2(1, 3);
    fem::ND_FECollection const nd(2, 3);
    fem::FiniteElementSpace scalarSpace(&mesh, &h1), pairSpace(&mesh, &h1, 2), brokenSpace(&mesh, &l2),
        edgeSpace(&mesh, &nd);
    fem::GridFunction scalar(&scalarSpace), pair(&pairSpace), broken(&brokenSpace), edge(&edgeSpace);
    fill(scalar);
    fill(pair);
    fill(broken);
    fill(edge);
    fem::IntegrationPoint ip;
    ip.Set3(0.3, 0.6, 0.2);
    fem::Vector out;

    // A face: the fast path declines, the coefficient gives the library's value.
    auto* face = mesh.GetFaceElementTransformations(5);
    fem::IntegrationPoint faceIp;
    faceIp.Set2(0.3, 0.6);
    // Sets the point on the face and on the neighbouring elements' transformations together, so
    // that the library can evaluate the field from an adjoining element.
    face->SetAllIntPoints(&faceIp);
    EXPECT_FALSE(FastFieldEvaluation::value(scalar, *face, faceIp, out));
    ostrel::FastGridFunctionCoefficient coefficient(&scalar);
    // Exact equality is expected here, since the coefficient should hand the call on to the very
    // same library function.
    EXPECT_EQ(coefficient.Eval(*face, faceIp), scalar.GetValue(*face, faceIp));

    // An element of another mesh.
    fem::IsoparametricTransformation foreign;
    other.GetElementTransformation(0, &foreign);
    foreign.SetIntPoint(&ip);
    EXPECT_FALSE(FastFieldEvaluation::value(scalar, foreign, ip, out));

    // Boundary elements: continuous scalar fields are covered, discontinuous ones are not.
    for (int b = 0; b < mesh.GetNBE(); b += 7) {
        fem::IsoparametricTransformation T;
        mesh.GetBdrElementTransformation(b, &T);
        T.SetIntPoint(&faceIp);
        ASSERT_TRUE(FastFieldEvaluation::value(scalar, T, faceIp, out));
        EXPECT_NEAR(out(0), scalar.GetValue(T, faceIp), 1e-13);
        EXPECT_FALSE(FastFieldEvaluation::value(broken, T, faceIp, out));
    }

    // The gradient of a two-component field.
    fem::IsoparametricTransformation T;
    mesh.GetElementTransformation(2, &T);
    // Needed by the library calls further down, GetGradient and GetCurl, and by curl_or_mfem, none
    // of which is given a point.
    T.SetIntPoint(&ip);
    EXPECT_FALSE(FastFieldEvaluation::gradient(pair, T, ip, out));
    ostrel::FastGradientGridFunctionCoefficient gradient(&scalar);
    fem::Vector viaCoefficient, library;
    gradient.Eval(viaCoefficient, T, ip);
    scalar.GetGradient(T, library);
    expectClose(viaCoefficient, library, "gradient coefficient");
    ostrel::FastCurlGridFunctionCoefficient curl(&edge);
    curl.Eval(viaCoefficient, T, ip);
    edge.GetCurl(T, library);
    expectClose(viaCoefficient, library, "curl coefficient");
    // Overwrites the result of the curl coefficient and is held to the same library curl, which is
    // still in the second vector.
    FastFieldEvaluation::curl_or_mfem(edge, T, viaCoefficient);
    expectClose(viaCoefficient, library, "curl_or_mfem");
    ostrel::FastVectorGridFunctionCoefficient vector(&edge);
    vector.Eval(viaCoefficient, T, ip);
    edge.GetVectorValue(T, ip, library);
    expectClose(viaCoefficient, library, "vector coefficient");
    // There is no assertion on this line: what is tested is that the call returns for this
    // coefficient without throwing.
    ostrel::require_reentrant(vector, "test");

    // A two-dimensional mesh.
    auto flat = fem::Mesh::MakeCartesian2D(2, 2, fem::Element::QUADRILATERAL);
    // The collection's dimension must match the mesh, hence 2 here where the other collections
    // have 3.
    fem::H1_FECollection const h1flat(1, 2);
    fem::FiniteElementSpace flatSpace(&flat, &h1flat);
    fem::GridFunction flatField(&flatSpace);
    fill(flatField);
    fem::IsoparametricTransformation T2;
    flat.GetElementTransformation(1, &T2);
    fem::IntegrationPoint ip2;
    ip2.Set2(0.4, 0.7);
    T2.SetIntPoint(&ip2);
    EXPECT_FALSE(FastFieldEvaluation::value(flatField, T2, ip2, out));
    EXPECT_FALSE(FastFieldEvaluation::gradient(flatField, T2, ip2, out));
    ostrel::FastGridFunctionCoefficient flatCoefficient(&flatField);
    EXPECT_EQ(flatCoefficient.Eval(T2, ip2), flatField.GetValue(T2, ip2));
}

// A flattened element has a singular Jacobian. The test separates what can be computed without
// inverting it from what cannot.
TEST(FastFieldEvaluation, DegenerateElementsAreDeclined) {
    auto mesh = fem::Mesh::MakeCartesian3D(1, 1, 1, fem::Element::HEXAHEDRON);
    mesh.Transform([](fem::Vector const& x, fem::Vector& y) {
        // The copy comes first because it sets all three coordinates; only then is z overwritten.
        // The unit cube's Jacobian goes from diag(1, 1, 1) to diag(1, 1, 0), with determinant 0.
        y = x;
        y(2) = 0.0; // every element collapses onto the plane z = 0
    });
    fem::H1_FECollection const h1(1, 3);
    fem::ND_FECollection const nd(1, 3);
    fem::FiniteElementSpace scalarSpace(&mesh, &h1), edgeSpace(&mesh, &nd);
    fem::GridFunction scalar(&scalarSpace), edge(&edgeSpace);
    fill(scalar);
    fill(edge);
    fem::IsoparametricTransformation T;
    mesh.GetElementTransformation(0, &T);
    fem::IntegrationPoint ip;
    ip.Set3(0.5, 0.5, 0.5);
    T.SetIntPoint(&ip);
    fem::Vector out;
    EXPECT_TRUE(FastFieldEvaluation::value(scalar, T, ip, out)); // values need no mapping
    // Physical gradients and edge element values need the inverse of the Jacobian, and the curl is
    // divided by its determinant. Neither exists here, so false is expected instead of infinite or
    // undefined numbers.
    EXPECT_FALSE(FastFieldEvaluation::gradient(scalar, T, ip, out));
    EXPECT_FALSE(FastFieldEvaluation::value(edge, T, ip, out));
    EXPECT_FALSE(FastFieldEvaluation::curl(edge, T, ip, out));
}

TEST(FastFieldEvaluation, ThreadsAgreeWithOneThread) {
    auto mesh = makeMesh(fem::Element::HEXAHEDRON, Shape::Curved);
    fem::ND_FECollection const nd(2, 3);
    fem::FiniteElementSpace space(&mesh, &nd);
    fem::GridFunction gf(&space);
    fill(gf);
    ostrel::FastCurlGridFunctionCoefficient const curl(&gf);
    // Each call sets its own thread count and fills its own vector, so it does not matter in which
    // order the two calls in the final comparison are evaluated.
    auto run = [&](int threads) {
        omp_set_num_threads(threads);
        // Three components at 6 points for each element; the 6 has to match the length of the list
        // that points() returns for a cube.
        std::vector<double> out(static_cast<std::size_t>(3 * mesh.GetNE() * 6));
        ostrel::Threads::for_each_chunk(mesh.GetNE(), [&](int e) {
            // The transformation, the point list and the output vector are local to the loop body,
            // while the coefficient and the field are shared by the threads. An element writes its
            // own 18 slots: element 1, point 2, component 1 goes to (1 * 6 + 2) * 3 + 1 = 25, so
            // no two threads write the same one.
            fem::IsoparametricTransformation T;
            mesh.GetElementTransformation(e, &T);
            auto const list = points(fem::Geometry::CUBE);
            for (std::size_t k = 0; k < list.size(); ++k) {
                T.SetIntPoint(&list[k]);
                fem::Vector V;
                const_cast<ostrel::FastCurlGridFunctionCoefficient&>(curl).Eval(V, T, list[k]);
                for (int c = 0; c < 3; ++c)
                    out[static_cast<std::size_t>((e * 6 + static_cast<int>(k)) * 3 + c)] = V(c);
            }
        });
        return out;
    };
    EXPECT_EQ(run(1), run(8));
}

namespace {

/// A hexahedron, a prism on one of its faces and a tetrahedron on the prism's top: three geometries with
/// finite elements of their own, one after the other.
fem::Mesh mixedMesh() {
    // Space dimension 3, then the numbers of vertices and elements added below: 11 points, and one
    // hexahedron, one prism and one tetrahedron.
    fem::Mesh mesh(3, 11, 3);
    double const v[][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1},    {1, 0, 1},
                           {1, 1, 1}, {0, 1, 1}, {2, 0, 0}, {2, 0, 1}, {1.4, 0.4, 2}};
    for (auto const& x : v)
        mesh.AddVertex(x);
    int const hex[] = {0, 1, 2, 3, 4, 5, 6, 7};
    // The bottom triangle 1, 8, 2 at z = 0, then the top one in the same order: 5 lies above 1, 9
    // above 8 and 6 above 2. The prism shares the quadrilateral 1, 2, 6, 5 with the hexahedron.
    int const wedge[] = {1, 8, 2, 5, 9, 6};
    mesh.AddHex(hex);
    mesh.AddWedge(wedge);
    // The base is the prism's top triangle at z = 1 and the apex is vertex 10 at z = 2. In this
    // order the edge vectors from vertex 5 have determinant +1, so the tetrahedron is positively
    // oriented.
    mesh.AddTet(5, 9, 6, 10);
    mesh.FinalizeTopology();
    mesh.Finalize();
    return mesh;
}

// Decides which collection a case builds and, together with the number of components, which two
// quantities are stored for an element.
enum class Family { H1, L2, ND };

/// Each element's values at the points of its rule of order 3 through the whole-element evaluation:
/// scalar fields their values and gradients, vector fields their values and third component, Nédélec
/// fields their values and curls; on the threads the loop is given.
std::vector<std::vector<double>> wholeElements(fem::GridFunction const& gf, Family family) {
    fem::Mesh const& mesh = *gf.FESpace()->GetMesh();
    int const vdim = gf.FESpace()->GetVDim();
    // Sized before the loop starts, so the threads never grow the outer vector and each element's
    // entry is written by the one iteration that handles it.
    std::vector<std::vector<double>> out(static_cast<std::size_t>(mesh.GetNE()));
    ostrel::Threads::blocked_for(
        mesh.GetNE(), [] { return ostrel::ElementPoints(); },
        [&](ostrel::ElementPoints& points, std::int64_t i) {
            int const e = static_cast<int>(i);
            // The element has to be set first: the next line asks for its geometry to choose the
            // quadrature rule, and on the mixed mesh that changes from one element to the next.
            points.set(mesh, e);
            points.map(fem::IntRules.Get(points.geometry(), 3));
            auto const n = static_cast<std::size_t>(points.size());
            std::vector<double>& values = out[static_cast<std::size_t>(e)];
            // Room for two 3-vectors per point, whatever the family. With n = 8, an ND field fills
            // 0-23 with values and 24-47 with curls; a scalar field fills 0-7 with values and 8-31
            // with gradients; a vector field fills 0-23 and then 24-31 with its third component.
            // What is left over stays zero, and libraryElements must keep the same layout.
            values.assign(6 * n, 0.0);
            bool covered = false;
            if (family == Family::ND)
                covered = FastFieldEvaluation::vectorValues(gf, points, values.data()) &&
                          FastFieldEvaluation::curls(gf, points, values.data() + 3 * n);
            else if (vdim == 3)
                covered = FastFieldEvaluation::vectorValues(gf, points, values.data()) &&
                          FastFieldEvaluation::values(gf, points, 2, values.data() + 3 * n);
            else
                covered = FastFieldEvaluation::values(gf, points, 0, values.data()) &&
                          FastFieldEvaluation::gradients(gf, points, values.data() + n);
            // Stops with the element's number, since a declined evaluation would otherwise pass on
            // zeros or half-filled entries as if they were results.
            if (!covered) throw std::runtime_error("element " + std::to_string(e) + " is not covered");
        });
    return out;
}

/// The same through the library's own evaluation at each point.
std::vector<std::vector<double>> libraryElements(fem::GridFunction const& gf, Family family) {
    fem::Mesh const& mesh = *gf.FESpace()->GetMesh();
    int const vdim = gf.FESpace()->GetVDim();
    std::vector<std::vector<double>> out(static_cast<std::size_t>(mesh.GetNE()));
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::IsoparametricTransformation T;
        mesh.GetElementTransformation(e, &T);
        // The same order 3 rule as in wholeElements, so point q means the same point in both
        // results.
        fem::IntegrationRule const& rule = fem::IntRules.Get(T.GetGeometryType(), 3);
        auto const n = static_cast<std::size_t>(rule.GetNPoints());
        std::vector<double>& values = out[static_cast<std::size_t>(e)];
        values.assign(6 * n, 0.0);
        for (std::size_t q = 0; q < n; ++q) {
            fem::IntegrationPoint const& ip = rule.IntPoint(static_cast<int>(q));
            T.SetIntPoint(&ip);
            fem::Vector first, second;
            if (family == Family::ND) {
                gf.GetVectorValue(T, ip, first);
                gf.GetCurl(T, second);
                // With n = 8, point 2 and component 1 put the value at 3 * 2 + 1 = 7 and the curl
                // at 24 + 7 = 31.
                for (std::size_t c = 0; c < 3; ++c) {
                    values[3 * q + c] = first(static_cast<int>(c));
                    values[3 * n + 3 * q + c] = second(static_cast<int>(c));
                }
            } else if (vdim == 3) {
                gf.GetVectorValue(T, ip, first);
                for (std::size_t c = 0; c < 3; ++c)
                    values[3 * q + c] = first(static_cast<int>(c));
                // Component 2 again, taken from the full vector, to match the single-component
                // call that wholeElements makes.
                values[3 * n + q] = first(2);
            } else {
                values[q] = gf.GetValue(T, ip);
                gf.GetGradient(T, second);
                for (std::size_t c = 0; c < 3; ++c)
                    values[n + 3 * q + c] = second(static_cast<int>(c));
            }
        }
    }
    return out;
}

} // namespace

// Element values are read straight from the space's dof lists from its very first read on (signs,
// components in either ordering, the finite element of each geometry, spaces with and without dof
// transformations): on 1, 2, 3 and 8 threads, on a space's first and later reads, and after a refinement
// (new spaces, and spaces brought along by Update), they are the library's values, gradients and curls,
// and the same bits on any number of threads.
TEST(FastFieldEvaluation, ElementValuesFromTheFirstReadOnAnyThreads) {
    struct Case {
        char const* name;
        fem::Element::Type type; // of the box; POINT for the mixed mesh
        Shape shape;
        Family family;
        int order;
        int vdim;
        int ordering;
    };
    // Serves as a marker only: no mesh of points is built, and the comparison with it selects
    // mixedMesh() instead of makeMesh().
    auto const mixed = fem::Element::POINT;
    Case const cases[] = {
        {"H1 1 straight tets", fem::Element::TETRAHEDRON, Shape::Straight, Family::H1, 1, 1,
         fem::Ordering::byNODES},
        {"H1 2 curved tets", fem::Element::TETRAHEDRON, Shape::Curved, Family::H1, 2, 1,
         fem::Ordering::byNODES},
        {"H1 3 trilinear hexes", fem::Element::HEXAHEDRON, Shape::Trilinear, Family::H1, 3, 1,
         fem::Ordering::byNODES},
        {"H1 1 vector by nodes", fem::Element::TETRAHEDRON, Shape::Straight, Family::H1, 1, 3,
         fem::Ordering::byNODES},
        {"H1 2 vector by vdim, curved hexes", fem::Element::HEXAHEDRON, Shape::Curved, Family::H1, 2, 3,
         fem::Ordering::byVDIM},
        {"L2 1 straight tets", fem::Element::TETRAHEDRON, Shape::Straight, Family::L2, 1, 1,
         fem::Ordering::byNODES},
        {"ND 1 straight tets (signed dofs)", fem::Element::TETRAHEDRON, Shape::Straight, Family::ND, 1, 1,
         fem::Ordering::byNODES},
        {"ND 2 curved tets (dof transformation)", fem::Element::TETRAHEDRON, Shape::Curved, Family::ND, 2, 1,
         fem::Ordering::byNODES},
        {"ND 2 curved hexes", fem::Element::HEXAHEDRON, Shape::Curved, Family::ND, 2, 1,
         fem::Ordering::byNODES},
        {"H1 2 hex, prism and tet", mixed, Shape::Straight, Family::H1, 2, 1, fem::Ordering::byNODES},
        {"H1 1 vector by vdim, hex, prism and tet", mixed, Shape::Straight, Family::H1, 1, 3,
         fem::Ordering::byVDIM},
    };
    int const before = omp_get_max_threads();
    // Lowers the work needed per thread to 1 so that these small meshes are really split among the
    // threads. The call returns the former setting, which is put back at the end.
    std::int64_t const work = ostrel::Threads::set_min_work_per_thread(1);
    for (Case const& c : cases) {
        fem::Mesh mesh = c.type == mixed ? mixedMesh() : makeMesh(c.type, c.shape);
        // Declared outside the spaces and before them, because they hold a plain pointer to the
        // collection and must be destroyed first. Exactly one of the three conditions below is
        // true for a case.
        std::unique_ptr<fem::FiniteElementCollection> collection;
        if (c.family == Family::H1) collection = std::make_unique<fem::H1_FECollection>(c.order, 3);
        if (c.family == Family::L2) collection = std::make_unique<fem::L2_FECollection>(c.order, 3);
        if (c.family == Family::ND) collection = std::make_unique<fem::ND_FECollection>(c.order, 3);
        // Read on the threads before the refinement and brought along by Update after it.
        fem::FiniteElementSpace kept(&mesh, collection.get(), c.vdim, c.ordering);
        fem::GridFunction keptField(&kept);
        for (int const round : {0, 1}) {
            if (round == 1) {
                // Leaves the loop over rounds, not the one over cases: the mixed mesh is tested
                // unrefined and then the next case follows.
                if (c.type == mixed) break;
                // The order is fixed: the mesh is refined, the space then rebuilds its dofs for
                // it, and the field is resized to the space last.
                mesh.UniformRefinement();
                kept.Update();
                keptField.Update();
            }
            // Filled again in both rounds, so that the kept field carries the same numbers as the
            // new fields filled below; the exact comparisons between them rest on this.
            fill(keptField);
            std::string const what = std::string(c.name) + (round == 1 ? " refined" : "");
            std::vector<std::vector<double>> const library = libraryElements(keptField, c.family);
            std::vector<std::vector<double>> reference;
            // One thread comes first, so its result becomes the reference for 2, 3 and 8.
            for (int const threads : {1, 2, 3, 8}) {
                omp_set_num_threads(threads);
                std::string const on = what + " on " + std::to_string(threads);
                // A space of its own, so that every thread count reads one for the first time.
                fem::FiniteElementSpace space(&mesh, collection.get(), c.vdim, c.ordering);
                fem::GridFunction gf(&space);
                fill(gf);
                // After a refinement this also shows that the kept space and field have reached
                // the size of newly built ones.
                ASSERT_EQ(gf.Size(), keptField.Size()) << on;
                // The first read of this space happens here, on the current number of threads; the
                // next two lines repeat it on the same space and on the kept one and expect
                // identical bits.
                auto const first = wholeElements(gf, c.family);
                EXPECT_EQ(wholeElements(gf, c.family), first) << on << ", a later read";
                EXPECT_EQ(wholeElements(keptField, c.family), first) << on << ", the kept space";
                if (!reference.empty()) {
                    // The comparison with the library is made just once, for the reference. Later
                    // thread counts must equal the reference exactly, so its accuracy carries over
                    // to them.
                    EXPECT_EQ(first, reference) << on;
                    continue;
                }
                reference = first;
                ASSERT_EQ(first.size(), library.size()) << on;
                for (std::size_t e = 0; e < first.size(); ++e)
                    for (std::size_t k = 0; k < first[e].size(); ++k)
                        EXPECT_NEAR(first[e][k], library[e][k], 1e-12 * (1.0 + std::abs(library[e][k])))
                            << on << " element " << e << " entry " << k;
            }
        }
    }
    ostrel::Threads::set_min_work_per_thread(work);
    omp_set_num_threads(before);
}

// Shows that the table cache belongs to a thread and that it is dropped as a whole at its limit:
// this thread overfills its own cache while another one waits with ten tables in its.
TEST(FastFieldEvaluation, CacheIsEmptiedWholeWhenFull) {
    auto mesh = fem::Mesh::MakeCartesian3D(1, 1, 1, fem::Element::TETRAHEDRON);
    fem::H1_FECollection const h1(1, 3);
    fem::FiniteElementSpace space(&mesh, &h1);
    fem::GridFunction gf(&space);
    fill(gf);

    // One signal in each direction: the first says the other thread has filled its cache, the
    // second that this thread has emptied its own. The third promise brings back the other
    // thread's later count.
    std::promise<void> filled, flushed;
    std::promise<std::size_t> otherAfter;
    std::size_t otherBefore = 0;
    std::thread other([&] {
        fem::IsoparametricTransformation T;
        mesh.GetElementTransformation(0, &T);
        fem::Vector out;
        // Ten distinct points make ten tables on a thread whose cache starts out empty, which is
        // the count expected at the end.
        for (int k = 0; k < 10; ++k) {
            fem::IntegrationPoint ip;
            ip.Set3(0.01 * k, 0.1, 0.1);
            FastFieldEvaluation::value(gf, T, ip, out);
        }
        otherBefore = FastFieldEvaluation::cachedTables();
        filled.set_value();
        // Keeps the thread, and with it its cache, alive until this thread's cache has been
        // emptied; the count is then read a second time.
        flushed.get_future().wait();
        otherAfter.set_value(FastFieldEvaluation::cachedTables());
    });
    filled.get_future().wait();

    fem::IsoparametricTransformation T;
    mesh.GetElementTransformation(0, &T);
    fem::Vector out;
    // Not assumed to be zero, as earlier tests running on this thread may have left tables behind.
    std::size_t previous = FastFieldEvaluation::cachedTables(), largest = previous;
    bool emptied = false;
    // 20000 distinct points exceed the limit of 16384, so the emptying must occur within the loop
    // even from an empty cache: there it comes at k = 16384. The first coordinate stays below 0.2,
    // which keeps the points inside the tetrahedron.
    for (int k = 0; k < 20000 && !emptied; ++k) {
        fem::IntegrationPoint ip;
        ip.Set3(1e-5 * k, 0.2, 0.3);
        ASSERT_TRUE(FastFieldEvaluation::value(gf, T, ip, out));
        std::size_t const now = FastFieldEvaluation::cachedTables();
        // A falling count is the sign of the emptying. It must drop from exactly 16384 to 1, the
        // one table being that of the point just asked for.
        if (now < previous) {
            emptied = true;
            EXPECT_EQ(previous, 16384u);
            EXPECT_EQ(now, 1u);
        }
        largest = std::max(largest, now);
        previous = now;
    }
    EXPECT_TRUE(emptied);
    EXPECT_LE(largest, 16384u);
    // Must come before the next line: the other thread is waiting for this signal, and get() below
    // waits for that thread's answer.
    flushed.set_value();
    EXPECT_EQ(otherAfter.get_future().get(), otherBefore);
    // The thread has to be joined before its object is destroyed, or the program would terminate.
    other.join();
    EXPECT_EQ(otherBefore, 10u);
}

// The order of a field on straight simplices on meshes large enough for the element pass to run on the
// threads (and on one thread): a box of 73,002 tetrahedra gives the space's order, one of 74,088 hexahedra
// none, the same on every thread count.
TEST(FastFieldEvaluation, OrderOnSimplicesOfLargeMeshesOnAnyThreads) {
    const int threads = omp_get_max_threads();
    // Each of the 23 * 23 * 23 = 12,167 boxes is cut into six tetrahedra, which makes 73,002; the
    // 42 * 42 * 42 boxes below stay whole.
    auto tets = fem::Mesh::MakeCartesian3D(23, 23, 23, fem::Element::TETRAHEDRON);
    auto hexes = fem::Mesh::MakeCartesian3D(42, 42, 42, fem::Element::HEXAHEDRON);
    // Guards the premise of the test: a smaller mesh could pass the checks below without the
    // element pass having run on several threads.
    ASSERT_GT(tets.GetNE(), 65536);
    ASSERT_GT(hexes.GetNE(), 65536);
    fem::H1_FECollection h1(2, 3);
    fem::FiniteElementSpace onTets(&tets, &h1), onHexes(&hexes, &h1);
    fem::GridFunction u(&onTets), v(&onHexes);
    for (const int t : {1, 4}) {
        omp_set_num_threads(t);
        EXPECT_EQ(ostrel::fieldOrderOnAffineSimplices(&u, 0), 2) << t << " threads";
        // With 1 as the second argument the expected order is one lower than the space's, 2 - 1 =
        // 1; with 0 it is the space's own. The -1 expected for the hexahedra stands for no order.
        EXPECT_EQ(ostrel::fieldOrderOnAffineSimplices(&u, 1), 1) << t << " threads";
        EXPECT_EQ(ostrel::fieldOrderOnAffineSimplices(&v, 0), -1) << t << " threads";
        // Asked again after the other mesh: the answer is found again, not taken from the other's.
        EXPECT_EQ(ostrel::fieldOrderOnAffineSimplices(&u, 0), 2) << t << " threads";
    }
    omp_set_num_threads(threads);
}
