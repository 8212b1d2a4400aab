/*
 * Checks the chain from paired boundary faces to paired degrees of freedom, and the attribute
 * queries on mesh topology. The central helper pairs the faces of two opposite sides, lines up
 * their dofs, copies side-1 values onto side 0 and then measures the remaining jump, so an error
 * in pairing, sign or face block shows up as a number. The other tests pin down edge cases:
 * unmatched faces, empty or unequal lists, internal boundary elements and two boundary elements on
 * one face.
 */
#include "Core/Mesh/MatchDofsHelper.hpp"
#include "Core/Mesh/MeshIteratorMatchingInterface.hpp"
#include "Core/Mesh/MeshTopology.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>

namespace {

using namespace meshtest;
using Transform = ostrel::Types::RigidTransform;

Transform shift(double x, double y, double z) {
    Transform t;
    t.translation(0) = x;
    t.translation(1) = y;
    t.translation(2) = z;
    return t;
}

// Copies side-1 values onto side 0 through the pairing, then checks the field is continuous across the
// glued faces (tangentially for Nédélec fields) at the quadrature points of every side-0 face.
double gluedJump(fem::Mesh& mesh, const fem::FiniteElementCollection& fec, unsigned seed, bool transpose) {
    fem::FiniteElementSpace fes(&mesh, &fec);
    fem::GridFunction u(&fes);
    // Random values make neighbouring dofs differ, so a wrong partner or sign gives a jump; a
    // constant scalar field would hide it.
    u.Randomize(static_cast<int>(seed) + 1);
    const Transform T = shift(-1, 0, 0); // side 1 (x = 1, attribute 3) onto side 0 (x = 0, attribute 5)
    const MeshIteratorMatchingInterface pairs(mesh, Marker(Where::Boundary, {5}),
                                              Marker(Where::Boundary, {3}), T);
    // The six sides of the box carry equally many boundary elements: 48 triangles on a 2 x 2 x 2
    // box give 8 pairs.
    EXPECT_EQ(pairs.size(), static_cast<size_t>(mesh.GetNBE() / 6));
    const bool nd = fec.GetContType() == fem::FiniteElementCollection::TANGENTIAL;
    fem::Array<int> d0, d1;
    for (const auto& [be0, be1] : pairs) {
        fes.GetBdrElementVDofs(be0, d0);
        fes.GetBdrElementVDofs(be1, d1);
        // After this call the lists are read in parallel: entry j of d0 and entry j of d1 are the
        // same geometric dof on the two sides.
        MatchDofsHelper::matchDofs(d0, d1, fes, be0, be1, T, 1e-12);
        // A Nédélec triangle of order p lists p dofs on each of its three edges first, and only
        // these pair one to one. For p = 2 that is 6 of 8 dofs; the last two lie inside the face
        // and go through the block below. The factor 3 ties this helper to triangular boundary
        // faces.
        const int paired = nd ? 3 * fec.GetOrder() : d0.Size();
        for (int j = 0; j < paired; ++j) {
            const auto [i0, s0] = MatchDofsHelper::get_local_dof(fes, d0[j]);
            const auto [i1, s1] = MatchDofsHelper::get_local_dof(fes, d1[j]);
            // The two signs multiply, so a dof that is flipped on both sides keeps its value and
            // one flipped on a single side is negated. Only side-0 dofs are written, so the order
            // of the pairs does not matter.
            u(i0) = s0 * s1 * u(i1);
        }
        if (const auto block = MatchDofsHelper::matchFaceDofBlock(fes, be0, be1, T)) {
            const int n = static_cast<int>(block->dofs0.size());
            for (int r = 0; r < n; ++r) {
                double value = 0.0;
                // Face-interior dofs depend on how each triangle is oriented, so a side-0 value is
                // a linear combination of the side-1 values: row r of the matrix times the values
                // at dofs1.
                for (int k = 0; k < n; ++k)
                    value += (transpose ? block->matrix(k, r) : block->matrix(r, k)) * u(block->dofs1[k]);
                u(block->dofs0[r]) = value;
            }
        }
    }
    double worst = 0.0;
    fem::IsoparametricTransformation T0, T1;
    fem::Vector x0, val0, val1;
    // The jumps are measured only after all pairs have been copied. Neighbouring faces share edge
    // dofs, and an inconsistent later write to one of them would go unseen if each face were
    // checked straight after its own copy.
    for (const auto& [be0, be1] : pairs) {
        mesh.GetBdrElementTransformation(be0, &T0);
        mesh.GetBdrElementTransformation(be1, &T1);
        const fem::IntegrationRule& ir = fem::IntRules.Get(mesh.GetBdrElementGeometry(be0), 4);
        for (int q = 0; q < ir.GetNPoints(); ++q) {
            const fem::IntegrationPoint& ip0 = ir.IntPoint(q);
            T0.SetIntPoint(&ip0);
            T0.Transform(ip0, x0);
            fem::Vector x1(x0);
            x1(0) += 1.0;
            // The same physical point generally has other reference coordinates on the partner
            // face, because the two triangles may start at different vertices. The point is
            // therefore shifted back by +1 in x and located on side 1 by inversion.
            fem::InverseElementTransformation inverse(&T1);
            fem::IntegrationPoint ip1;
            EXPECT_EQ(inverse.Transform(x1, ip1), fem::InverseElementTransformation::Inside);
            T1.SetIntPoint(&ip1);
            if (!nd) {
                worst = std::max(worst, std::abs(u.GetValue(T0, ip0) - u.GetValue(T1, ip1)));
            } else {
                u.GetVectorValue(T0, ip0, val0);
                u.GetVectorValue(T1, ip1, val1);
                // The glued faces are planes of constant x, so y and z are the tangential
                // components. The x component is normal to the face, and a Nédélec field may jump
                // there.
                worst = std::max({worst, std::abs(val0(1) - val1(1)), std::abs(val0(2) - val1(2))});
            }
        }
    }
    return worst;
}

TEST(DofMatching, GluedFieldsAreContinuousOnARenumberedBox) {
    for (unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
        fem::Mesh mesh = renumbered(box(2, 2, 2, true), seed);
        const fem::H1_FECollection h1(2, 3);
        const fem::ND_FECollection nd1(1, 3), nd2(2, 3);
        EXPECT_LT(gluedJump(mesh, h1, seed, false), 1e-12) << "H1 p = 2, seed " << seed;
        EXPECT_LT(gluedJump(mesh, nd1, seed, false), 1e-12) << "ND p = 1, seed " << seed;
        const double direct = gluedJump(mesh, nd2, seed, false);
        // The transposed result is not asserted; it is printed to show whether a failure comes
        // from the block's index order.
        const double transposed = gluedJump(mesh, nd2, seed, true);
        EXPECT_LT(direct, 1e-12) << "ND p = 2, seed " << seed << " (transposed block: " << transposed << ")";
    }
}

TEST(DofMatching, ToleranceTiesAndErrors) {
    fem::Mesh mesh = box(1, 1, 1, true);
    const fem::H1_FECollection h1(1, 3);
    fem::FiniteElementSpace fes(&mesh, &h1);
    fem::Array<int> a, b;
    MatchDofsHelper::matchDofs(a, b, fes, 999, 999, {}, 1e-12); // empty lists return at once
    a = fem::Array<int>({1});
    // One list holds an entry and the other is empty: unequal lengths throw.
    EXPECT_THROW(MatchDofsHelper::matchDofs(a, b, fes, 0, 1, {}, 1e-12), std::runtime_error);
    EXPECT_EQ(MatchDofsHelper::get_local_dof(fes, 4), (std::pair<int, double>{4, 1.0}));
    // A negative number encodes a flipped dof as -1 - d, so -5 stands for dof 4 with sign -1.
    EXPECT_EQ(MatchDofsHelper::get_local_dof(fes, -5), (std::pair<int, double>{4, -1.0}));
    EXPECT_FALSE(MatchDofsHelper::matchFaceDofBlock(fes, 0, 1, {}).has_value()) << "H1 has no face block";
    const fem::ND_FECollection nd1(1, 3);
    fem::FiniteElementSpace ndfes(&mesh, &nd1);
    EXPECT_FALSE(MatchDofsHelper::matchFaceDofBlock(ndfes, 0, 1, {}).has_value()) << "lowest order";

    // Two opposite faces that do not match under the transform.
    int be0 = -1, be1 = -1;
    for (int b = 0; b < mesh.GetNBE(); ++b) {
        if (mesh.GetBdrAttribute(b) == 5 && be0 < 0) be0 = b;
        if (mesh.GetBdrAttribute(b) == 3 && be1 < 0) be1 = b;
    }
    fes.GetBdrElementVDofs(be0, a);
    fes.GetBdrElementVDofs(be1, b);
    try {
        // The vertices have y = 0 or 1, and the extra shift takes side 1 to 0.5 or 1.5, so no dof
        // finds a partner.
        MatchDofsHelper::matchDofs(a, b, fes, be0, be1, shift(-1, 0.5, 0), 1e-12);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "matchDofs: could not find a unique geometric match within tolerance");
    }
}

TEST(MeshIteratorMatchingInterface, ShiftDirectionAndUnpairedFaces) {
    const fem::Mesh mesh = box(2, 2, 2, true);
    const Marker left(Where::Boundary, {5}), right(Where::Boundary, {3});
    const MeshIteratorMatchingInterface found(mesh, left, right, shift(-1, 0, 0));
    EXPECT_EQ(found.size(), 8u);
    // Strictly ascending side-0 indices also prove that no side-0 face is paired twice.
    for (size_t k = 1; k < found.size(); ++k)
        EXPECT_LT(found.pairs()[k - 1].first, found.pairs()[k].first);
    // Shifting the wrong way moves x = 1 to x = 2, and a quarter shift in y puts the triangles
    // half a cell off. Faces without a partner are left out of the result, not reported as errors.
    EXPECT_EQ(MeshIteratorMatchingInterface(mesh, left, right, shift(1, 0, 0)).size(), 0u);
    EXPECT_EQ(MeshIteratorMatchingInterface(mesh, left, right, shift(-1, 0.25, 0)).size(), 0u);
}

TEST(MeshTopology, NeighboursInterfacesAndCounts) {
    // Three cubes in a row with attributes 1, 2, 3; an internal boundary element of attribute 9
    // between cubes 1 and 2.
    fem::Mesh m = box(3, 1, 1, false, 3.0, 1.0, 1.0);
    fem::Vector c;
    for (int e = 0; e < m.GetNE(); ++e) {
        m.GetElementCenter(e, c);
        // The centres lie at x = 0.5, 1.5 and 2.5, which truncate to 0, 1 and 2 and give
        // attributes 1, 2 and 3.
        m.SetAttribute(e, 1 + static_cast<int>(c(0)));
    }
    for (int f = 0; f < m.GetNumFaces(); ++f) {
        fem::Array<int> v;
        m.GetFaceVertices(f, v);
        bool atOne = true;
        for (int i : v)
            atOne = atOne && m.GetVertex(i)[0] == 1.0;
        if (atOne) m.AddBdrQuad(v.GetData(), 9);
    }
    // The topology is rebuilt here so that the boundary element just added is tied to its face
    // before the queries run.
    m.FinalizeTopology(false);
    m.Finalize(false, false);
    m.SetAttributes();
    const MeshTopology topology(m);
    EXPECT_EQ(topology.touchingVolumes(9), (std::set<int>{1, 2}));
    EXPECT_EQ(topology.exteriorBoundaryAttributes().count(9), 0u);
    EXPECT_EQ(topology.neighbourVolumes(1), (std::set<int>{2}));
    EXPECT_EQ(topology.neighbourVolumes(2), (std::set<int>{1, 3}));
    // Members of the queried set do not count as their own neighbours, so volumes 1 and 2 together
    // leave only 3.
    EXPECT_EQ(topology.neighbourVolumes(Marker(Where::Volume, {1, 2})), (std::set<int>{3}));
    EXPECT_TRUE(topology.boundaryAttributes(1).count(9));
    EXPECT_TRUE(topology.boundaryAttributes(3).count(3));
    EXPECT_TRUE(topology.touchingVolumes(42).empty());
    // An empty marker passes because no selected attribute lies inside; a single internal
    // attribute, as in {3, 9}, makes the answer false.
    EXPECT_TRUE(topology.boundsExterior(Marker(Where::Boundary, std::vector<int>{})));
    EXPECT_TRUE(topology.boundsExterior(Marker(Where::Boundary, {3, 5})));
    EXPECT_FALSE(topology.boundsExterior(Marker(Where::Boundary, {3, 9})));
    // A repeated attribute is counted again: one cell of attribute 1, listed twice, gives 2.
    EXPECT_EQ(topology.getCount(Marker(Where::Volume, {1, 1})), 2);
    EXPECT_EQ(topology.getCount(Marker(Where::Face, {9})), 1);
    EXPECT_EQ(topology.boundaryFaceCount(1), 3);
    // The face between volumes 1 and 2 lies inside a region holding both, on the boundary of one alone.
    EXPECT_EQ(topology.interiorFaceCount(9, Marker(Where::Volume, {1, 2})), 1);
    EXPECT_EQ(topology.interiorFaceCount(9, Marker(Where::Volume, true)), 1);
    // Both volumes beside the face must be selected. Volume 2 is absent here, so the face is on
    // the region's boundary.
    EXPECT_EQ(topology.interiorFaceCount(9, Marker(Where::Volume, {1, 3})), 0);
    EXPECT_EQ(topology.interiorFaceCount(3, Marker(Where::Volume, true)), 0);
    EXPECT_EQ(topology.interiorFaceCount(42, Marker(Where::Volume, true)), 0);
    EXPECT_FALSE(topology.isPopulated(Marker(Where::Volume, {7})));
    EXPECT_TRUE(topology.isPopulated(Marker(Where::Boundary, {9})));
}

TEST(MeshTopology, OneVolumeAttributeAndTwoBoundaryElementsOnOneFace) {
    // One cube of attribute 1, its six sides on their own attributes; a second boundary element of
    // attribute 8 on the side of attribute 3: the face counts with the last one listed.
    fem::Mesh m = box(1, 1, 1);
    int side = -1;
    for (int b = 0; b < m.GetNBE(); ++b)
        if (m.GetBdrAttribute(b) == 3) side = b;
    ASSERT_GE(side, 0);
    m.AddBdrQuad(m.GetBdrElement(side)->GetVertices(), 8);
    m.FinalizeTopology(false);
    m.Finalize(false, false);
    m.SetAttributes();
    const MeshTopology topology(m);
    EXPECT_TRUE(topology.neighbourVolumes(1).empty());
    // Attribute 3 is missing from the volume queries because 8 has taken over its face, yet the
    // counts per attribute further down still find both boundary elements.
    EXPECT_EQ(topology.boundaryAttributes(1), (std::set<int>{1, 2, 4, 5, 6, 8}));
    EXPECT_EQ(topology.touchingVolumes(8), (std::set<int>{1}));
    EXPECT_TRUE(topology.touchingVolumes(3).empty());
    EXPECT_EQ(topology.exteriorBoundaryAttributes(), (std::set<int>{1, 2, 4, 5, 6, 8}));
    EXPECT_EQ(topology.boundaryFaceCount(3), 1);
    EXPECT_EQ(topology.boundaryFaceCount(8), 1);
    EXPECT_EQ(topology.getCount(Marker(Where::Volume, {1})), 1);
}

} // namespace
