// Mesh nodes: the node grid function of curved meshes (second-order Gmsh files, SetCurvature,
// EnsureNodes), how writes into it reach the transformations, and how mesh operations keep it in step.
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/dof_last_element.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fe_base.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/geom_basis.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/general/error.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Fem/tests/mesh/mesh_test_utils.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace fem;

namespace {

std::string Fixture(const std::string& name) {
    return std::string(FEM_TEST_DATA_DIR) + "/gmsh/" + name;
}

double MeshVolume(Mesh& m) {
    double v = 0.0;
    for (int i = 0; i < m.GetNE(); ++i)
        v += m.GetElementVolume(i);
    return v;
}

// Area or volume from the node field alone: ∫ det(Σ_j x_j ⊗ ∇φ_j) over each reference element.
double VolumeFromNodes(const GridFunction& nodes) {
    const FiniteElementSpace& fes = *nodes.FESpace();
    const int dim = fes.GetMesh()->Dimension();
    double vol = 0.0;
    Array<int> vdofs;
    DenseMatrix dshape, J(dim);
    for (int e = 0; e < fes.GetNE(); ++e) {
        const FiniteElement* fe = fes.GetFE(e);
        const int nd = fe->GetDof();
        fes.GetElementVDofs(e, vdofs);
        dshape.SetSize(nd, dim);
        const IntegrationRule& ir = IntRules.Get(fe->GetGeomType(), 4 * fe->GetOrder() + 2);
        for (int q = 0; q < ir.GetNPoints(); ++q) {
            fe->CalcDShape(ir.IntPoint(q), dshape);
            J = 0.0;
            for (int j = 0; j < nd; ++j)
                for (int c = 0; c < dim; ++c)
                    for (int r = 0; r < dim; ++r)
                        J(c, r) += nodes(vdofs[j + nd * c]) * dshape(j, r);
            vol += ir.IntPoint(q).weight * J.Det();
        }
    }
    return vol;
}

// The node field evaluated at element e's geometry nodes must equal the element geometry.
double NodesVersusElementGeometry(Mesh& m) {
    const GridFunction& nodes = *m.GetNodes();
    double err = 0.0;
    DenseMatrix geo;
    Vector val;
    IntegrationPoint ip;
    for (int e = 0; e < m.GetNE(); ++e) {
        m.GetElementNodes(e, geo);
        const auto& pts = GeometryBasis::Nodes(m.GetElementGeometry(e), m.GetCurvedOrder());
        for (size_t k = 0; k < pts.size(); ++k) {
            ip.Set3(pts[k][0], pts[k][1], pts[k][2]);
            nodes.GetVectorValue(e, ip, val);
            for (int c = 0; c < m.SpaceDimension(); ++c)
                err = std::max(err, std::abs(val(c) - geo(c, static_cast<int>(k))));
        }
    }
    return err;
}

// Maps [-1, 1]² onto the unit disk; the boundary of the square goes onto the circle.
void SquareToDisk(const Vector& p, Vector& x) {
    x.SetSize(2);
    x(0) = p(0) * std::sqrt(1.0 - 0.5 * p(1) * p(1));
    x(1) = p(1) * std::sqrt(1.0 - 0.5 * p(0) * p(0));
}

} // namespace

TEST(MeshNodes, SecondOrderGmshNodesReproduceTheElementGeometry) {
    for (const char* name :
         {"disk2d_o2_msh41.msh", "square2d_o2_msh22_bin.msh", "box3d_o2_msh41.msh", "hex3d_o2_msh41.msh"}) {
        SCOPED_TRACE(name);
        Mesh m(Fixture(name));
        const long seq = m.GetSequence();
        GridFunction* nodes = m.GetNodes();
        ASSERT_NE(nodes, nullptr);
        EXPECT_EQ(m.GetSequence(), seq); // the nodes existed already: nothing changed
        m.EnsureNodes();
        EXPECT_EQ(m.GetNodes(), nodes);
        EXPECT_EQ(m.GetSequence(), seq);
        const FiniteElementSpace* fes = m.GetNodalFESpace();
        ASSERT_EQ(fes, nodes->FESpace());
        EXPECT_EQ(fes->GetVDim(), m.SpaceDimension());
        EXPECT_EQ(fes->GetOrdering(), Ordering::byVDIM);
        EXPECT_EQ(fes->FEColl()->GetContType(), FiniteElementCollection::CONTINUOUS);
        EXPECT_EQ(fes->GetMaxElementOrder(), 2);
        EXPECT_LT(NodesVersusElementGeometry(m), 1e-13);
        // Vertex dofs come first: dof v is vertex v.
        for (int v = 0; v < m.GetNV(); ++v)
            for (int c = 0; c < m.SpaceDimension(); ++c)
                ASSERT_EQ((*nodes)(c + m.SpaceDimension() * v), m.GetVertex(v)[c]) << v;
        // The volume measured through the nodes is the one the transformations give.
        EXPECT_NEAR(VolumeFromNodes(*nodes), MeshVolume(m), 1e-12);
    }
    // The quadratic disk from the file: its area is close to π, far closer than its polygon.
    Mesh disk(Fixture("disk2d_o2_msh41.msh"));
    EXPECT_NEAR(VolumeFromNodes(*disk.GetNodes()), M_PI, 1e-3);
}

TEST(MeshNodes, EnsureNodesOnAStraightMeshGivesFirstOrderNodesAtTheVertices) {
    Mesh m = Mesh::MakeCartesian2D(3, 2, Element::TRIANGLE, true, 3.0, 2.0);
    EXPECT_EQ(m.GetNodes(), nullptr);
    EXPECT_EQ(m.GetNodalFESpace(), nullptr);
    const long seq = m.GetSequence();
    m.EnsureNodes();
    EXPECT_GT(m.GetSequence(), seq);
    GridFunction* nodes = m.GetNodes();
    ASSERT_NE(nodes, nullptr);
    EXPECT_EQ(nodes->Size(), 2 * m.GetNV());
    for (int v = 0; v < m.GetNV(); ++v)
        for (int c = 0; c < 2; ++c)
            EXPECT_EQ((*nodes)(c + 2 * v), m.GetVertex(v)[c]);
    EXPECT_NEAR(MeshVolume(m), 6.0, 1e-13);
    const long seq2 = m.GetSequence();
    m.EnsureNodes();
    EXPECT_EQ(m.GetSequence(), seq2);
    EXPECT_EQ(m.GetNodes(), nodes);

    // Nodes and vertices are separate: moving a node moves the geometry, the vertex stays.
    (*nodes)(0) = -0.5; // x of vertex 0, at the corner (0, 0)
    m.NodesUpdated();
    EXPECT_GT(m.GetSequence(), seq2);
    EXPECT_EQ(m.GetVertex(0)[0], 0.0);
    EXPECT_NEAR(MeshVolume(m), 6.0 + 0.5 * 0.5 * 1.0, 1e-13); // the corner triangle (0,0),(1,0),(0,1) grows

    // Order 0 drops the nodes and the geometry is the vertex array again.
    m.SetCurvature(0);
    EXPECT_EQ(m.GetNodes(), nullptr);
    EXPECT_EQ(m.GetCurvedOrder(), 0);
    EXPECT_NEAR(MeshVolume(m), 6.0, 1e-13);
}

// Writing a polynomial map into the nodes and calling NodesUpdated() changes every transformation,
// the cached geometric factors included; the area of the image is exact.
// First-order nodes of a straight mesh sit at the vertices: EnsureNodes must give, bit for bit, the
// values the straight element map gives at the geometry nodes, for every geometry and in 1, 2 and 3-D,
// on vertices moved off the lattice so that no coordinate is a round number.
TEST(MeshNodes, EnsureNodesOnAStraightMeshEqualsTheMappedGeometryNodes) {
    struct Case {
        const char* name;
        Mesh mesh;
    };
    Case cases[] = {
        {"segments", Mesh::MakeCartesian1D(5, 1.3)},
        {"triangles", Mesh::MakeCartesian2D(3, 2, Element::TRIANGLE, true, 3.0, 2.0)},
        {"quadrilaterals", Mesh::MakeCartesian2D(3, 2, Element::QUADRILATERAL, true, 3.0, 2.0)},
        {"tetrahedra", Mesh::MakeCartesian3D(2, 2, 2, Element::TETRAHEDRON, 1.0, 1.5, 0.7)},
        {"hexahedra", Mesh::MakeCartesian3D(2, 2, 1, Element::HEXAHEDRON, 1.0, 1.5, 0.7)},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mesh& m = c.mesh;
        const int sdim = m.SpaceDimension();
        for (int v = 0; v < m.GetNV(); ++v)
            for (int d = 0; d < sdim; ++d)
                m.GetVertex(v)[d] += 0.01 * std::sin(1.7 * v + 0.3 * d + 0.1);
        // The old path: the straight map evaluated at every first-order geometry node.
        std::vector<double> expected;
        IsoparametricTransformation T;
        IntegrationPoint ip;
        Vector x;
        for (int e = 0; e < m.GetNE(); ++e) {
            m.GetElementTransformation(e, &T);
            for (const auto& p : GeometryBasis::Nodes(m.GetElementGeometry(e), 1)) {
                ip.Set3(p[0], p[1], p[2]);
                T.SetIntPoint(&ip);
                T.Transform(ip, x);
                for (int d = 0; d < sdim; ++d)
                    expected.push_back(x(d));
            }
        }
        m.EnsureNodes();
        ASSERT_EQ(m.GetCurvedOrder(), 1);
        std::size_t at = 0;
        DenseMatrix pm;
        for (int e = 0; e < m.GetNE(); ++e) {
            m.GetElementNodes(e, pm);
            for (int k = 0; k < pm.Width(); ++k)
                for (int d = 0; d < sdim; ++d, ++at)
                    ASSERT_EQ(pm(d, k), expected[at]) << "element " << e << " node " << k;
        }
        EXPECT_EQ(at, expected.size());
        // The node field holds the same values at each element's vertex dofs.
        const GridFunction& nodes = *m.GetNodes();
        Array<int> vdofs;
        for (int e = 0; e < m.GetNE(); ++e) {
            nodes.FESpace()->GetElementVDofs(e, vdofs);
            m.GetElementNodes(e, pm);
            const int nd = vdofs.Size() / sdim;
            ASSERT_EQ(nd, pm.Width());
            for (int k = 0; k < nd; ++k)
                for (int d = 0; d < sdim; ++d)
                    ASSERT_EQ(nodes(vdofs[k + nd * d]), pm(d, k)) << "element " << e << " dof " << k;
        }
    }
}

// A straight mesh keeps its first-order nodes at the vertices until they are written; a twin whose
// nodes were written back once (so that it holds them in arrays of their own) must stay equal to it,
// bit for bit, through every mesh operation: reordering, maps, scaling, orientation fixing, refinement
// and printing.
TEST(MeshNodes, NodesAtTheVerticesBehaveAsStoredNodes) {
    struct Step {
        const char* name;
        std::function<void(Mesh&)> apply;
    };
    const Step steps[] = {
        {"reorder",
         [](Mesh& m) {
             Array<int> order;
             m.GetHilbertElementOrdering(order);
             m.ReorderElements(order, true);
         }},
        {"map",
         [](Mesh& m) {
             m.Transform([](const Vector& p, Vector& x) {
                 x.SetSize(p.Size());
                 for (int c = 0; c < p.Size(); ++c)
                     x(c) = p(c) + 0.05 * std::sin(3.0 * p(0) + c);
             });
         }},
        {"scale", [](Mesh& m) { m.Scale(1.7); }},
        {"mirror and fix the orientation",
         [](Mesh& m) {
             m.Transform([](const Vector& p, Vector& x) {
                 x = p;
                 x(0) = -p(0);
             });
             EXPECT_EQ(m.CheckElementOrientation(true), m.GetNE());
         }},
        {"refine", [](Mesh& m) { m.UniformRefinement(); }},
    };
    Mesh cases[] = {Mesh::MakeCartesian2D(3, 2, Element::TRIANGLE, true, 3.0, 2.0),
                    Mesh::MakeCartesian3D(2, 2, 1, Element::TETRAHEDRON, 1.0, 1.5, 0.7),
                    Mesh::MakeCartesian3D(2, 1, 1, Element::HEXAHEDRON, 1.0, 1.5, 0.7)};
    for (Mesh& at_vertices : cases) {
        SCOPED_TRACE(Geometry::Name[at_vertices.GetElementGeometry(0)]);
        at_vertices.EnsureNodes();
        Mesh stored(at_vertices, true);
        stored.EnsureNodes();
        stored.NodesUpdated(); // the node values written back: arrays of their own
        auto same = [&](const char* after) {
            SCOPED_TRACE(after);
            ASSERT_EQ(at_vertices.GetNE(), stored.GetNE());
            DenseMatrix a, b;
            for (int e = 0; e < stored.GetNE(); ++e) {
                at_vertices.GetElementNodes(e, a);
                stored.GetElementNodes(e, b);
                ASSERT_EQ(a.Width(), b.Width());
                for (int k = 0; k < a.Width(); ++k)
                    for (int c = 0; c < a.Height(); ++c)
                        ASSERT_EQ(a(c, k), b(c, k)) << "element " << e << " node " << k;
            }
            IsoparametricTransformation ta, tb;
            for (int be = 0; be < stored.GetNBE(); ++be) {
                at_vertices.GetBdrElementTransformation(be, &ta);
                stored.GetBdrElementTransformation(be, &tb);
                ASSERT_EQ(ta.GetPointMat().Width(), tb.GetPointMat().Width());
                for (int k = 0; k < ta.GetPointMat().Width(); ++k)
                    for (int c = 0; c < ta.GetPointMat().Height(); ++c)
                        ASSERT_EQ(ta.GetPointMat()(c, k), tb.GetPointMat()(c, k))
                            << "boundary element " << be << " node " << k;
            }
            const GridFunction& na = *at_vertices.GetNodes();
            const GridFunction& nb = *stored.GetNodes();
            ASSERT_EQ(na.Size(), nb.Size());
            for (int i = 0; i < na.Size(); ++i)
                ASSERT_EQ(na(i), nb(i)) << "node value " << i;
            std::ostringstream pa, pb;
            at_vertices.Print(pa);
            stored.Print(pb);
            EXPECT_EQ(pa.str(), pb.str());
        };
        same("start");
        for (const Step& step : steps) {
            step.apply(at_vertices);
            step.apply(stored);
            same(step.name);
        }
    }
}

// The orientation check of curved elements looks for a negative Jacobian at the points of a rule;
// its count must be the one the element transformations give at those points, for nodes pushed
// further and further off until some elements fold over.
TEST(MeshNodes, CurvedOrientationCheckCountsTheElementsTheTransformationsFindInverted) {
    for (const bool tets : {false, true}) {
        for (const double push : {0.0, 0.3, 0.8, 1.6}) {
            SCOPED_TRACE(std::string(tets ? "tetrahedra" : "triangles") + ", push " + std::to_string(push));
            Mesh m = tets ? Mesh::MakeCartesian3D(2, 2, 1, Element::TETRAHEDRON)
                          : Mesh::MakeCartesian2D(2, 2, Element::TRIANGLE, true);
            m.SetCurvature(2);
            GridFunction& nodes = *m.GetNodes();
            const int sdim = m.SpaceDimension();
            for (int d = 0; d < nodes.Size() / sdim; ++d) // byVDIM: the x of every third node moves
                if (d % 3 == 1) nodes(sdim * d) += push * std::cos(1.3 * d);
            m.NodesUpdated();
            int expected = 0;
            IsoparametricTransformation T;
            for (int e = 0; e < m.GetNE(); ++e) {
                m.GetElementTransformation(e, &T);
                const IntegrationRule& ir = IntRules.Get(m.GetElementGeometry(e), 4);
                bool negative = false;
                for (int q = 0; q < ir.GetNPoints() && !negative; ++q) {
                    T.SetIntPoint(&ir.IntPoint(q));
                    negative = T.Weight() < 0.0;
                }
                expected += negative ? 1 : 0;
            }
            EXPECT_EQ(m.CheckElementOrientation(false), expected);
            if (push > 1.0) {
                EXPECT_GT(expected, 0) << "the fixture must fold some elements over";
            }
        }
    }
}

TEST(MeshNodes, WrittenNodesReachTheTransformations) {
    const double a = 0.1, b = 0.2; // (x, y) → (x + a y², y + b x²): area of the unit square's image 1 − ab
    struct Case {
        Element::Type type;
        bool discont;
        int ordering;
    };
    for (const Case& c : {Case{Element::QUADRILATERAL, false, Ordering::byVDIM},
                          Case{Element::TRIANGLE, false, Ordering::byNODES},
                          Case{Element::QUADRILATERAL, true, Ordering::byNODES},
                          Case{Element::TRIANGLE, true, Ordering::byVDIM}}) {
        SCOPED_TRACE(testing::Message()
                     << "type " << c.type << " discont " << c.discont << " ordering " << c.ordering);
        Mesh m = Mesh::MakeCartesian2D(3, 3, c.type, true);
        m.SetCurvature(2, c.discont, -1, c.ordering);
        GridFunction* nodes = m.GetNodes();
        ASSERT_NE(nodes, nullptr);
        EXPECT_EQ(nodes->FESpace()->GetOrdering(), c.ordering);
        EXPECT_EQ(nodes->FESpace()->FEColl()->GetContType(),
                  c.discont ? FiniteElementCollection::DISCONTINUOUS : FiniteElementCollection::CONTINUOUS);
        EXPECT_LT(NodesVersusElementGeometry(m), 1e-14);
        EXPECT_NEAR(MeshVolume(m), 1.0, 1e-14);

        const IntegrationRule& ir = IntRules.Get(m.GetElementGeometry(0), 2);
        const double x_before = m.GetGeometricFactors(ir, GeometricFactors::COORDINATES)->X(0);
        VectorFunctionCoefficient map(2, [&](const Vector& p, Vector& x) {
            x.SetSize(2);
            x(0) = p(0) + a * p(1) * p(1);
            x(1) = p(1) + b * p(0) * p(0);
        });
        nodes->ProjectCoefficient(map);
        const long seq = m.GetSequence();
        m.NodesUpdated();
        EXPECT_GT(m.GetSequence(), seq);
        EXPECT_NEAR(MeshVolume(m), 1.0 - a * b, 1e-13);
        EXPECT_NEAR(VolumeFromNodes(*nodes), 1.0 - a * b, 1e-13);
        // Every quadrilateral's centre (the average of its vertices) goes where the map sends it.
        Vector x;
        for (int e = 0; c.type == Element::QUADRILATERAL && e < m.GetNE(); ++e) {
            ElementTransformation* T = m.GetElementTransformation(e);
            Vector straight(2);
            straight = 0.0;
            Array<int> v;
            m.GetElementVertices(e, v);
            for (int k = 0; k < v.Size(); ++k)
                for (int d = 0; d < 2; ++d)
                    straight(d) += m.GetVertex(v[k])[d] / v.Size();
            T->SetIntPoint(&Geometries.GetCenter(m.GetElementGeometry(e)));
            T->Transform(Geometries.GetCenter(m.GetElementGeometry(e)), x);
            EXPECT_NEAR(x(0), straight(0) + a * straight(1) * straight(1), 1e-14);
            EXPECT_NEAR(x(1), straight(1) + b * straight(0) * straight(0), 1e-14);
        }
        const double x_after = m.GetGeometricFactors(ir, GeometricFactors::COORDINATES)->X(0);
        EXPECT_NE(x_before, x_after);
        // Boundary elements follow too: the top edge y = 1 now runs along y = 1 + b x².
        IntegrationPoint mid;
        mid.Set3(0.5, 0.0, 0.0);
        for (int be = 0; be < m.GetNBE(); ++be) {
            IsoparametricTransformation B;
            m.GetBdrElementTransformation(be, &B);
            B.SetIntPoint(&mid);
            B.Transform(mid, x);
            // Pull back: the preimage of x is (px, py) with px = x0 - a py² and py = x1 - b px²; on a
            // side of the square one of them is 0 or 1.
            double px = x(0), py = x(1);
            for (int it = 0; it < 60; ++it) {
                px = x(0) - a * py * py;
                py = x(1) - b * px * px;
            }
            const double side = std::min({std::abs(px), std::abs(px - 1), std::abs(py), std::abs(py - 1)});
            EXPECT_LT(side, 1e-12) << be;
        }
    }
}

// Nodes written (order 1 at the vertices, order 2 continuous and discontinuous, both orderings), then
// NodesUpdated() and SetVerticesFromNodes(): the vertex array equals the node values bit for bit, every
// transformation maps its reference vertices there, cached geometric factors are rebuilt and the sequence
// advances. Without nodes nothing happens.
TEST(MeshNodes, VerticesFollowWrittenNodes) {
    struct Case {
        Element::Type type;
        int order;
        bool discont;
        int ordering;
    };
    for (const Case& c : {Case{Element::HEXAHEDRON, 1, false, Ordering::byVDIM},
                          Case{Element::TETRAHEDRON, 1, false, Ordering::byNODES},
                          Case{Element::TETRAHEDRON, 2, false, Ordering::byVDIM},
                          Case{Element::HEXAHEDRON, 2, true, Ordering::byNODES}}) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " order " << c.order << " discont "
                                        << c.discont << " ordering " << c.ordering);
        Mesh m = Mesh::MakeCartesian3D(2, 2, 2, c.type, 1.0, 1.0, 1.0, false);
        m.SetCurvature(c.order, c.discont, -1, c.ordering);
        GridFunction* nodes = m.GetNodes();
        ASSERT_NE(nodes, nullptr);
        const IntegrationRule& ir = IntRules.Get(m.GetElementGeometry(0), 2);
        const double before = m.GetGeometricFactors(ir, GeometricFactors::COORDINATES)->X(0);
        // A rotation by an angle whose cosine is not a round number, plus a shift.
        const double t = 0.3, ct = std::cos(t), st = std::sin(t);
        VectorFunctionCoefficient map(3, [&](const Vector& p, Vector& x) {
            x.SetSize(3);
            x(0) = ct * p(0) - st * p(1) + 0.25;
            x(1) = st * p(0) + ct * p(1) - 0.5;
            x(2) = p(2) + 1.0 / 3.0;
        });
        nodes->ProjectCoefficient(map);
        const long seq = m.GetSequence();
        m.NodesUpdated();
        m.SetVerticesFromNodes();
        EXPECT_GT(m.GetSequence(), seq + 1);
        const FiniteElementSpace* fes = nodes->FESpace();
        Array<int> vdofs, v;
        Vector x;
        for (int e = 0; e < m.GetNE(); ++e) {
            fes->GetElementVDofs(e, vdofs);
            m.GetElementVertices(e, v);
            const int nd = fes->GetFE(e)->GetDof();
            const IntegrationRule* rv = Geometries.GetVertices(m.GetElementGeometry(e));
            ElementTransformation* T = m.GetElementTransformation(e);
            const IntegrationRule& fn = fes->GetFE(e)->GetNodes();
            for (int k = 0; k < v.Size(); ++k) {
                const IntegrationPoint& q = rv->IntPoint(k);
                int at = -1;
                for (int j = 0; j < nd; ++j)
                    if (std::abs(fn.IntPoint(j).x - q.x) + std::abs(fn.IntPoint(j).y - q.y) +
                            std::abs(fn.IntPoint(j).z - q.z) <
                        1e-12)
                        at = j;
                ASSERT_GE(at, 0) << e << " " << k;
                for (int d = 0; d < 3; ++d)
                    EXPECT_EQ(m.GetVertex(v[k])[d], (*nodes)(vdofs[at + nd * d]))
                        << e << " " << k << " " << d;
                T->SetIntPoint(&rv->IntPoint(k));
                T->Transform(rv->IntPoint(k), x);
                for (int d = 0; d < 3; ++d)
                    EXPECT_NEAR(x(d), m.GetVertex(v[k])[d], 1e-15) << e << " " << k << " " << d;
            }
        }
        const double after = m.GetGeometricFactors(ir, GeometricFactors::COORDINATES)->X(0);
        EXPECT_NE(before, after);
    }
    Mesh plain = Mesh::MakeCartesian3D(1, 1, 1, Element::HEXAHEDRON, 1.0, 1.0, 1.0, false);
    const long seq = plain.GetSequence();
    const std::vector<double> corner(plain.GetVertex(7), plain.GetVertex(7) + 3);
    plain.SetVerticesFromNodes();
    EXPECT_EQ(plain.GetSequence(), seq);
    EXPECT_EQ(std::vector<double>(plain.GetVertex(7), plain.GetVertex(7) + 3), corner);
}

// Nodes of part of the mesh written, then NodesMoved on those nodes and the elements touching them: element
// geometry, boundary maps, vertices, transformations and geometric factors equal those of NodesUpdated()
// and SetVerticesFromNodes() bit for bit, twice in a row (first-order nodes at the vertices, first-order
// nodes with element arrays, second-order and discontinuous nodes); cached factors are rebuilt, the
// sequence advances and the topology stamp stays. A third mesh whose writer fills the vertices alongside
// the nodes where the mesh offers them (first-order nodes at the vertices, node by node) and tells
// NodesMoved so ends the same (where the mesh offers none, the flag changes nothing). Numbers out of range are refused with nothing changed.
TEST(MeshNodes, NodesMovedEqualsTheFullUpdates) {
    struct Case {
        Element::Type type;
        int order;
        bool discont;
        int ordering;
        bool arrays;   // a NodesUpdated() alone first gives first-order nodes element arrays
        bool mirrored; // the vertex array holds the nodes as they are held
    };
    for (const Case& c : {Case{Element::HEXAHEDRON, 1, false, Ordering::byVDIM, false, true},
                          Case{Element::TETRAHEDRON, 1, false, Ordering::byVDIM, false, true},
                          Case{Element::TETRAHEDRON, 1, false, Ordering::byNODES, false, false},
                          Case{Element::HEXAHEDRON, 1, false, Ordering::byVDIM, true, false},
                          Case{Element::HEXAHEDRON, 1, true, Ordering::byVDIM, false, false},
                          Case{Element::TETRAHEDRON, 2, false, Ordering::byNODES, false, false},
                          Case{Element::HEXAHEDRON, 2, true, Ordering::byVDIM, false, false}}) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " order " << c.order << " discont "
                                        << c.discont << " ordering " << c.ordering << " arrays " << c.arrays);
        Mesh full = Mesh::MakeCartesian3D(3, 3, 2, c.type, 1.0, 1.0, 1.0, false);
        full.SetCurvature(c.order, c.discont, -1, c.ordering);
        Mesh part(full), along(full);
        if (c.arrays)
            for (Mesh* m : {&part, &along}) {
                // A copy's nodes are made on first use: made first, so that NodesUpdated() takes them.
                ASSERT_NE(m->GetNodes(), nullptr);
                m->NodesUpdated();
            }
        EXPECT_EQ(along.VerticesMirroringNodes() != nullptr, c.mirrored);
        const FiniteElementSpace& fes = *full.GetNodes()->FESpace();
        const IntegrationRule& ir = IntRules.Get(full.GetElementGeometry(0), 2);
        for (int step = 1; step <= 2; ++step) {
            SCOPED_TRACE(step);
            const double t = 0.2 * step, ct = std::cos(t), st = std::sin(t);
            // The nodes of the elements whose centre lies in x < 0.4 turn about the z axis.
            std::vector<char> moved(fes.GetNDofs(), 0);
            Array<int> dofs;
            Vector centre;
            for (int e = 0; e < full.GetNE(); ++e) {
                full.GetElementCenter(e, centre);
                if (centre(0) >= 0.4) continue;
                fes.GetElementDofs(e, dofs);
                for (int d : dofs)
                    moved[d >= 0 ? d : -1 - d] = 1;
            }
            Array<int> movedList, touched;
            for (int i = 0; i < fes.GetNDofs(); ++i)
                if (moved[i]) movedList.Append(i);
            for (int e = 0; e < full.GetNE(); ++e) {
                fes.GetElementDofs(e, dofs);
                bool any = false;
                for (int d : dofs)
                    any = any || moved[d >= 0 ? d : -1 - d];
                if (any) touched.Append(e);
            }
            ASSERT_GT(touched.Size(), 0);
            ASSERT_LT(touched.Size(), full.GetNE());
            const double before = part.GetGeometricFactors(ir, GeometricFactors::COORDINATES)->X(0);
            double* const mirror = along.VerticesMirroringNodes();
            EXPECT_EQ(mirror != nullptr, c.mirrored);
            for (Mesh* m : {&full, &part, &along}) {
                GridFunction& x = *m->GetNodes();
                for (int i : movedList) {
                    const int ix = fes.DofToVDof(i, 0), iy = fes.DofToVDof(i, 1);
                    const double a = x(ix), b = x(iy);
                    x(ix) = ct * a - st * b;
                    x(iy) = st * a + ct * b;
                    if (m == &along && mirror) {
                        mirror[3 * static_cast<size_t>(i)] = x(ix);
                        mirror[3 * static_cast<size_t>(i) + 1] = x(iy);
                    }
                }
            }
            full.NodesUpdated();
            full.SetVerticesFromNodes();
            const long seq = part.GetSequence();
            const std::uint64_t stamp = part.GetTopologyStamp(), alongStamp = along.GetTopologyStamp();
            const long alongSeq = along.GetSequence();
            part.NodesMoved(movedList, touched);
            along.NodesMoved(movedList, touched, true);
            EXPECT_GT(part.GetSequence(), seq);
            EXPECT_EQ(part.GetTopologyStamp(), stamp);
            EXPECT_GT(along.GetSequence(), alongSeq);
            EXPECT_EQ(along.GetTopologyStamp(), alongStamp);
            for (int v = 0; v < full.GetNV(); ++v)
                for (int d = 0; d < 3; ++d)
                    ASSERT_EQ(along.GetVertex(v)[d], full.GetVertex(v)[d]) << v << " " << d;
            DenseMatrix a, b, w;
            for (int e = 0; e < full.GetNE(); ++e) {
                full.GetElementNodes(e, a);
                part.GetElementNodes(e, b);
                along.GetElementNodes(e, w);
                ASSERT_EQ(w.Height(), a.Height());
                ASSERT_EQ(w.Width(), a.Width());
                for (int j = 0; j < a.Width(); ++j)
                    for (int d = 0; d < a.Height(); ++d)
                        ASSERT_EQ(a(d, j), w(d, j)) << e << " " << j << " " << d;
                ASSERT_EQ(a.Height(), b.Height());
                ASSERT_EQ(a.Width(), b.Width());
                for (int j = 0; j < a.Width(); ++j)
                    for (int d = 0; d < a.Height(); ++d)
                        ASSERT_EQ(a(d, j), b(d, j)) << e << " " << j << " " << d;
                ElementTransformation* T = part.GetElementTransformation(e);
                const IntegrationPoint& q = Geometries.GetCenter(part.GetElementGeometry(e));
                T->SetIntPoint(&q);
                const double detPart = T->Jacobian().Det();
                ElementTransformation* U = full.GetElementTransformation(e);
                U->SetIntPoint(&q);
                ASSERT_EQ(detPart, U->Jacobian().Det()) << e;
            }
            IsoparametricTransformation bp, bf;
            for (int be = 0; be < full.GetNBE(); ++be) {
                part.GetBdrElementTransformation(be, &bp);
                full.GetBdrElementTransformation(be, &bf);
                ASSERT_EQ(bp.GetPointMat().Width(), bf.GetPointMat().Width()) << be;
                for (int j = 0; j < bf.GetPointMat().Width(); ++j)
                    for (int d = 0; d < 3; ++d)
                        ASSERT_EQ(bp.GetPointMat()(d, j), bf.GetPointMat()(d, j)) << be << " " << j;
            }
            for (int v = 0; v < full.GetNV(); ++v)
                for (int d = 0; d < 3; ++d)
                    ASSERT_EQ(part.GetVertex(v)[d], full.GetVertex(v)[d]) << v << " " << d;
            const GeometricFactors* gp = part.GetGeometricFactors(ir, GeometricFactors::DETERMINANTS);
            const GeometricFactors* gf = full.GetGeometricFactors(ir, GeometricFactors::DETERMINANTS);
            for (int k = 0; k < gf->detJ.Size(); ++k)
                ASSERT_EQ(gp->detJ(k), gf->detJ(k)) << k;
            EXPECT_NE(part.GetGeometricFactors(ir, GeometricFactors::COORDINATES)->X(0), before);
        }
        // Out-of-range numbers: refused, nothing written.
        GridFunction& x = *part.GetNodes();
        const std::vector<double> vertices(part.GetVertex(0), part.GetVertex(0) + 3 * part.GetNV());
        x(fes.DofToVDof(0, 0)) += 0.125;
        const long seq = part.GetSequence();
        for (int bad : {-1, full.GetNE(), 100000}) {
            Array<int> ok, wrong;
            ok.Append(0);
            wrong.Append(0);
            wrong.Append(bad);
            EXPECT_THROW(part.NodesMoved(ok, wrong), ErrorException) << bad;
            if (bad != full.GetNE()) {
                EXPECT_THROW(part.NodesMoved(wrong, ok), ErrorException) << bad;
            }
        }
        EXPECT_EQ(part.GetSequence(), seq);
        EXPECT_EQ(std::vector<double>(part.GetVertex(0), part.GetVertex(0) + 3 * part.GetNV()), vertices);
    }
}

// The topology stamp stays through geometry updates and changes with anything else: refinement, a new
// geometry order, attributes, a copy, a swap; two meshes never share one.
TEST(MeshNodes, TopologyStampFollowsChangesOfTheElementLists) {
    Mesh m = Mesh::MakeCartesian3D(2, 2, 2, Element::HEXAHEDRON, 1.0, 1.0, 1.0, false);
    m.EnsureNodes();
    const std::uint64_t s0 = m.GetTopologyStamp();
    EXPECT_EQ(m.GetTopologyStamp(), s0);
    (*m.GetNodes())(0) += 0.01;
    m.NodesUpdated();
    m.SetVerticesFromNodes();
    Array<int> none;
    m.NodesMoved(none, none);
    m.Transform([](const Vector& p, Vector& y) {
        y = p;
        y(2) += 1.0;
    });
    EXPECT_EQ(m.GetTopologyStamp(), s0);
    Mesh copy(m);
    EXPECT_NE(copy.GetTopologyStamp(), s0);
    std::vector<std::uint64_t> seen{s0, copy.GetTopologyStamp()};
    const std::vector<std::function<void()>> changes{
        [&] { m.SetAttribute(0, 7); },
        [&] { m.SetAttributes(); },
        [&] { m.UniformRefinement(); },
        [&] { m.SetCurvature(2); },
        [&] {
            Mesh other = Mesh::MakeCartesian3D(1, 1, 1, Element::HEXAHEDRON, 1.0, 1.0, 1.0, false);
            m.Swap(other, true);
        },
    };
    for (std::size_t k = 0; k < changes.size(); ++k) {
        changes[k]();
        const std::uint64_t s = m.GetTopologyStamp();
        for (std::uint64_t old : seen)
            EXPECT_NE(s, old) << "change " << k;
        seen.push_back(s);
    }
}

// SetCurvature(2) on a straight square, then the nodes moved onto the unit disk: the transformations
// see the disk, boundary midpoints sit on the circle and the area converges to π.
TEST(MeshNodes, NodesMovedOntoACircleConvergeToTheDisk) {
    double prev_err = 0.0;
    for (int n : {4, 8, 16}) {
        SCOPED_TRACE(n);
        Mesh m = Mesh::MakeCartesian2D(n, n, Element::QUADRILATERAL, true, 2.0, 2.0);
        m.Transform([](const Vector& p, Vector& x) {
            x.SetSize(2);
            x(0) = p(0) - 1.0;
            x(1) = p(1) - 1.0;
        });
        m.SetCurvature(2);
        EXPECT_NEAR(MeshVolume(m), 4.0, 1e-12);
        GridFunction& nodes = *m.GetNodes();
        Vector p(2), x;
        for (int d = 0; d < nodes.Size() / 2; ++d) { // byVDIM: (x, y) of node d side by side
            p(0) = nodes(2 * d);
            p(1) = nodes(2 * d + 1);
            SquareToDisk(p, x);
            nodes(2 * d) = x(0);
            nodes(2 * d + 1) = x(1);
        }
        m.NodesUpdated();
        IntegrationPoint mid;
        mid.Set3(0.5, 0.0, 0.0);
        for (int be = 0; be < m.GetNBE(); ++be) {
            ElementTransformation* B = m.GetBdrElementTransformation(be);
            B->SetIntPoint(&mid);
            B->Transform(mid, x);
            ASSERT_NEAR(std::hypot(x(0), x(1)), 1.0, 1e-14) << be;
        }
        const double err = std::abs(MeshVolume(m) - M_PI);
        EXPECT_NEAR(VolumeFromNodes(nodes), MeshVolume(m), 1e-12);
        if (n > 4) {
            EXPECT_GT(prev_err / err, 12.0); // fourth order for the area of a Q2 map
        }
        prev_err = err;
    }
    EXPECT_LT(prev_err, 1e-5);
}

// Mesh operations that change the geometry carry the nodes along (the same objects stay valid).
TEST(MeshNodes, MeshOperationsKeepTheNodesInStep) {
    Mesh m(Fixture("disk2d_o2_msh41.msh"));
    GridFunction* nodes = m.GetNodes();
    const FiniteElementSpace* fes = m.GetNodalFESpace();
    const double area = MeshVolume(m);

    m.Scale(2.0);
    EXPECT_LT(NodesVersusElementGeometry(m), 1e-13);
    EXPECT_NEAR(VolumeFromNodes(*nodes), 4.0 * area, 1e-12);

    m.UniformRefinement();
    // The held objects are already current, before any further call on the mesh.
    EXPECT_NEAR(VolumeFromNodes(*nodes), 4.0 * area, 1e-12);
    EXPECT_EQ(m.GetNodes(), nodes);
    EXPECT_EQ(m.GetNodalFESpace(), fes);
    EXPECT_EQ(nodes->Size(), fes->GetVSize());
    EXPECT_LT(NodesVersusElementGeometry(m), 1e-13);
    EXPECT_NEAR(VolumeFromNodes(*nodes), 4.0 * area, 1e-12);

    Array<int> order;
    m.GetHilbertElementOrdering(order);
    m.ReorderElements(order);
    EXPECT_LT(NodesVersusElementGeometry(m), 1e-13);
    EXPECT_NEAR(VolumeFromNodes(*nodes), 4.0 * area, 1e-12);

    // A copy has its own nodes; a swap moves them with the geometry.
    Mesh c(m);
    ASSERT_NE(c.GetNodes(), nullptr);
    EXPECT_NE(c.GetNodes(), nodes);
    EXPECT_EQ(c.GetNodes()->FESpace()->GetMesh(), &c);
    Mesh straight = Mesh::MakeCartesian2D(1, 1, Element::QUADRILATERAL);
    straight.Swap(m, true);
    EXPECT_EQ(m.GetNodes(), nullptr);
    EXPECT_EQ(straight.GetNodes(), nodes);
    EXPECT_EQ(nodes->FESpace()->GetMesh(), &straight);
    EXPECT_NEAR(MeshVolume(straight), 4.0 * area, 1e-12);
}

// Element geometry kept per element may disagree at a shared node (each element holds its own copy): the
// node field then takes, at each shared dof, the copy of the last element (in element order) that holds
// it, on one thread and on several (every loop on all its threads however small its work), at orders 1
// and 2.
TEST(MeshNodes, SharedNodesTakeTheLastElementsCopyOnEveryThreadCount) {
    for (const int order : {1, 2}) {
        SCOPED_TRACE("order " + std::to_string(order));
        Mesh mesh = Mesh::MakeCartesian3D(12, 12, 8, Element::TETRAHEDRON, 1.0, 1.0, 1.0, false);
        ASSERT_GT(mesh.GetNE(), 4096);
        // Each element's copy of its geometry nodes, shifted by an amount of its own.
        std::vector<std::vector<double>> copies(static_cast<std::size_t>(mesh.GetNE()));
        mesh.SetCurvature(order, false, -1, Ordering::byVDIM);
        DenseMatrix nodes;
        for (int e = 0; e < mesh.GetNE(); ++e) {
            mesh.GetElementNodes(e, nodes);
            auto& copy = copies[static_cast<std::size_t>(e)];
            for (int k = 0; k < nodes.Width(); ++k)
                for (int c = 0; c < 3; ++c)
                    copy.push_back(nodes(c, k) + 1e-6 * ((e * 7 + k) % 13));
        }
        // Expected: element by element in order, each dof at geometry node k takes the element's copy.
        std::vector<double> expected;
        test::OnThreadCounts([&](int t) {
            mesh.SetElementNodes(order, copies); // the node field is made again from these
            const GridFunction& field = *mesh.GetNodes();
            const FiniteElementSpace& space = *field.FESpace();
            if (expected.empty()) {
                expected.assign(static_cast<std::size_t>(field.Size()), std::nan(""));
                Array<int> vdofs;
                for (int e = 0; e < mesh.GetNE(); ++e) {
                    space.GetElementVDofs(e, vdofs);
                    const FiniteElement& fe = *space.GetFE(e);
                    const auto& gnodes = GeometryBasis::Nodes(mesh.GetElementGeometry(e), order);
                    for (int k = 0; k < fe.GetDof(); ++k) {
                        const IntegrationPoint& q = fe.GetNodes().IntPoint(k);
                        std::size_t at = gnodes.size();
                        for (std::size_t j = 0; j < gnodes.size(); ++j)
                            if (std::abs(q.x - gnodes[j][0]) + std::abs(q.y - gnodes[j][1]) +
                                    std::abs(q.z - gnodes[j][2]) <
                                1e-12)
                                at = j;
                        ASSERT_LT(at, gnodes.size());
                        for (int c = 0; c < 3; ++c)
                            expected[static_cast<std::size_t>(vdofs[k + fe.GetDof() * c])] =
                                copies[static_cast<std::size_t>(e)][3 * at + static_cast<std::size_t>(c)];
                    }
                }
            }
            for (int i = 0; i < field.Size(); ++i)
                ASSERT_EQ(field(i), expected[static_cast<std::size_t>(i)]) << "value " << i << " on " << t << " threads";
        });
    }
}

// SetCurvature interpolates the current geometry at the new order's nodes: each node must be, bit for
// bit, the element transformation's image of its reference point, from straight geometry, first-order
// nodes at the vertices and curved nodes of order 2, into a space of the same and of a larger
// dimension, on every thread count (the threaded path taken even by these small meshes).
TEST(MeshNodes, SetCurvatureEqualsTheMapAtTheNewNodesOnEveryThreadCount) {
    struct Case {
        const char* name;
        std::function<Mesh()> make;
        int from;  // order set before (0: straight)
        int order; // order set by the call under test
        int sdim = -1;
    };
    const auto bent = [](Mesh m, int from) {
        if (from > 0) m.SetCurvature(from);
        if (from >= 2) {
            GridFunction& x = *m.GetNodes();
            for (int i = 0; i < x.Size(); ++i)
                x(i) += 0.02 * std::sin(1.3 * i + 0.2);
            m.NodesUpdated();
        } else {
            for (int v = 0; v < m.GetNV(); ++v)
                for (int d = 0; d < m.SpaceDimension(); ++d)
                    m.GetVertex(v)[d] += 0.01 * std::sin(1.7 * v + 0.3 * d + 0.1);
            if (from > 0) m.SetCurvature(0), m.SetCurvature(from);
        }
        return m;
    };
    const std::vector<Case> cases = {
        {"straight triangles to 2", [&] { return bent(Mesh::MakeCartesian2D(5, 4, Element::TRIANGLE), 0); },
         0, 2},
        {"straight quadrilaterals to 3 in 3-D",
         [&] { return bent(Mesh::MakeCartesian2D(4, 3, Element::QUADRILATERAL), 0); }, 0, 3, 3},
        {"straight tetrahedra to 1",
         [&] { return bent(Mesh::MakeCartesian3D(3, 2, 2, Element::TETRAHEDRON), 0); }, 0, 1},
        {"vertex nodes of tetrahedra to 2",
         [&] { return bent(Mesh::MakeCartesian3D(3, 3, 2, Element::TETRAHEDRON), 1); }, 1, 2},
        {"straight hexahedra to 2",
         [&] { return bent(Mesh::MakeCartesian3D(2, 2, 2, Element::HEXAHEDRON), 0); }, 0, 2},
        {"straight prisms to 2", [&] { return bent(Mesh::MakeCartesian3D(2, 2, 2, Element::WEDGE), 0); }, 0,
         2},
        {"curved tetrahedra of order 2 to 3",
         [&] { return bent(Mesh::MakeCartesian3D(2, 2, 2, Element::TETRAHEDRON), 2); }, 2, 3},
        {"curved hexahedra of order 2 to 1",
         [&] { return bent(Mesh::MakeCartesian3D(2, 2, 1, Element::HEXAHEDRON), 2); }, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The map of each element before the call, evaluated point by point.
        std::vector<double> expected;
        {
            Mesh m = c.make();
            ASSERT_EQ(m.GetCurvedOrder(), c.from);
            const int sdim = c.sdim < 0 ? m.SpaceDimension() : c.sdim;
            IsoparametricTransformation T;
            IntegrationPoint ip;
            Vector x;
            for (int e = 0; e < m.GetNE(); ++e) {
                m.GetElementTransformation(e, &T);
                for (const auto& p : GeometryBasis::Nodes(m.GetElementGeometry(e), c.order)) {
                    ip.Set3(p[0], p[1], p[2]);
                    T.SetIntPoint(&ip);
                    T.Transform(ip, x);
                    for (int d = 0; d < sdim; ++d)
                        expected.push_back(d < x.Size() ? x(d) : 0.0);
                }
            }
        }
        test::OnThreadCounts([&](int) {
            Mesh m = c.make();
            m.SetCurvature(c.order, false, c.sdim, Ordering::byVDIM);
            ASSERT_EQ(m.GetCurvedOrder(), c.order);
            std::size_t at = 0;
            DenseMatrix pm;
            for (int e = 0; e < m.GetNE(); ++e) {
                m.GetElementNodes(e, pm);
                for (int k = 0; k < pm.Width(); ++k)
                    for (int d = 0; d < pm.Height(); ++d, ++at) {
                        ASSERT_LT(at, expected.size());
                        ASSERT_EQ(pm(d, k), expected[at]) << "element " << e << " node " << k;
                    }
            }
            EXPECT_EQ(at, expected.size());
        });
    }
}

// The last element listing each dof, against an element-by-element walk, for spaces with dofs shared
// across many elements (H1 at orders 1 and 3) and with signed dofs (Nédélec), on every thread count with
// every loop threaded.
TEST(MeshNodes, LastElementOfEachDofIsTheHighestElementListingIt) {
    Mesh mesh = Mesh::MakeCartesian3D(5, 4, 3, Element::TETRAHEDRON, 1.0, 1.0, 1.0, false);
    H1_FECollection h1(1, 3), h3(3, 3);
    ND_FECollection nd(2, 3);
    for (const FiniteElementCollection* fec :
         {static_cast<const FiniteElementCollection*>(&h1), static_cast<const FiniteElementCollection*>(&h3),
          static_cast<const FiniteElementCollection*>(&nd)}) {
        SCOPED_TRACE(fec->Name());
        FiniteElementSpace space(&mesh, fec);
        std::vector<int> expected(static_cast<std::size_t>(space.GetNDofs()), -1);
        Array<int> dofs;
        for (int e = 0; e < mesh.GetNE(); ++e) {
            space.GetElementDofs(e, dofs);
            for (const int d : dofs)
                expected[static_cast<std::size_t>(FiniteElementSpace::DecodeDof(d))] = e;
        }
        test::OnThreadCounts([&](int) { EXPECT_EQ(LastElementOfEachDof(space), expected); });
    }
}

TEST(MeshNodes, UnsupportedCurvatureIsRefused) {
    Mesh m = Mesh::MakeCartesian2D(2, 2, Element::QUADRILATERAL);
    for (int bad : {-1, 40}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(m.SetCurvature(bad), ErrorException);
        EXPECT_EQ(m.GetNodes(), nullptr);
    }
    EXPECT_THROW(m.SetCurvature(2, false, -1, 7), ErrorException);
    EXPECT_THROW(m.SetCurvature(2, false, 1), ErrorException);
    EXPECT_EQ(m.GetNodes(), nullptr);
    EXPECT_NEAR(MeshVolume(m), 1.0, 1e-14);
}
