/*
 * Ties each reference geometry to its element, to the number of dofs that belong to that entity's
 * interior, and to the reordering of those dofs when a shared entity is seen with its vertices in
 * another order. A constructor checks its arguments, creates the elements and fills the counts;
 * outside L2 it then builds the orientation tables, which read those counts. The tables come from
 * geometry, not formulas: dofs are laid out once per vertex list and matched by position and
 * direction. Triangular ND faces need more than a signed permutation, so the ND collections also
 * hold dof transformations. New goes from a name to a collection.
 */
#include "Fem/fem/fe_coll.hpp"

#include "Fem/fem/fe_h1.hpp"
#include "Fem/fem/fe_l2.hpp"
#include "Fem/fem/fe_lattice.hpp"
#include "Fem/fem/fe_nd.hpp"
#include "Fem/fem/fe_rt.hpp"
#include "Fem/fem/fe_wedge.hpp"
#include "Fem/general/error.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace fem {

namespace {

// Orientation tables of the shared entities: test[Orient[o][i]] = base[i].
const int kSegOrient[2][2] = {{0, 1}, {1, 0}};
// Even rows are rotations and odd rows are reflections, here and in the quadrilateral table.
// Normal-type dofs depend on this, because only a reflection turns the normal round.
const int kTriOrient[6][3] = {{0, 1, 2}, {1, 0, 2}, {2, 0, 1}, {2, 1, 0}, {1, 2, 0}, {0, 2, 1}};
// Only 8 of the 24 permutations of four vertices appear, since neighbouring vertices must stay
// neighbours.
const int kQuadOrient[8][4] = {{0, 1, 2, 3}, {0, 3, 2, 1}, {1, 2, 3, 0}, {1, 0, 3, 2},
                               {2, 3, 0, 1}, {2, 1, 0, 3}, {3, 0, 1, 2}, {3, 2, 1, 0}};

// Zero marks a geometry that is never shared as a face, edge or vertex; DofOrderForOrientation
// turns it into an error.
int NumOrient(Geometry::Type g) {
    switch (g) {
    case Geometry::POINT:
        return 1;
    case Geometry::SEGMENT:
        return 2;
    case Geometry::TRIANGLE:
        return 6;
    case Geometry::SQUARE:
        return 8;
    default:
        return 0;
    }
}

// The index o is not checked here, so the caller keeps it below NumOrient(g).
const int* OrientRow(Geometry::Type g, int o) {
    static const int pt[1] = {0};
    switch (g) {
    case Geometry::SEGMENT:
        return kSegOrient[o];
    case Geometry::TRIANGLE:
        return kTriOrient[o];
    case Geometry::SQUARE:
        return kQuadOrient[o];
    default:
        return pt;
    }
}

// A dof of an entity laid by a vertex list: its point on the reference entity, a direction
// (scalar: a1 for segments, a1 × a2 for faces; or a 2-D tangent) and a slot tag.
struct EntityDof {
    double x[2];
    double dir[2];
    // Tells apart dofs that sit at the same point, such as the two tangential dofs of an ND
    // triangle. It is compared only for that case; elsewhere position and direction decide.
    int slot;
};

// Affine frame spanned by a vertex list: s[0] is the origin, a1 and a2 are the edges leaving it.
// It only borrows rg and s, so both must outlive it.
struct EntityFrame {
    const lattice::RefGeom* rg;
    const int* s;
    double a1[2], a2[2];
    void Point(double u, double v, double* out) const {
        for (int c = 0; c < 2; c++)
            out[c] = rg->v[s[0]][c] + u * a1[c] + v * a2[c];
    }
};

// Lists the interior dofs of one entity in the order given by the vertex list s. Called with the
// identity list it yields the entity's own numbering, and with a permuted list it yields the same
// points visited in another order with turned directions. The number and order of dofs must agree
// with ndofs_ and with the element classes, since the resulting indices address the elements'
// interior dofs.
std::vector<EntityDof> EntityLayout(int family, Geometry::Type g, int p, const int* s) {
    // family: 0 H1, 2 ND, 3 RT (matching FiniteElementCollection's enum order).
    const auto& rg = lattice::Get(g);
    EntityFrame f{&rg, s, {0, 0}, {0, 0}};
    const int nv = rg.nv;
    for (int c = 0; c < 2; c++) {
        f.a1[c] = rg.v[s[1]][c] - rg.v[s[0]][c];
        // The second edge goes to the other neighbour of s[0]: the last vertex of a square (s[2]
        // would be the diagonal) and the third of a triangle. A segment has no second edge, so a2
        // just repeats a1 and is not used.
        f.a2[c] = rg.v[s[nv == 4 ? 3 : (nv == 3 ? 2 : 1)]][c] - rg.v[s[0]][c];
    }
    // Signed area of the frame, positive or negative with the sense in which s runs round the
    // face. A reflected vertex list flips it, which is how RT face dofs get their sign.
    const double cross = f.a1[0] * f.a2[1] - f.a1[1] * f.a2[0];
    std::vector<EntityDof> out;
    auto add = [&](const double* pt, double d0, double d1, int slot) {
        EntityDof e{{pt[0], pt[1]}, {d0, d1}, slot};
        out.push_back(e);
    };
    double pt[3];
    if (family == 0) {
        const double* x = poly1d.GetPoints(p, BasisType::GaussLobatto);
        if (g == Geometry::SEGMENT) {
            // Index 0 and index p are the ends of the segment, whose dofs belong to the vertices,
            // so p - 1 points remain. The square case below drops its boundary in the same way.
            for (int m = 1; m < p; m++) {
                f.Point(x[m], 0, pt);
                add(pt, 0, 0, 0);
            }
        } else if (g == Geometry::TRIANGLE) {
            for (const auto& b : lattice::SimplexTuples(2, p, 1)) {
                lattice::SimplexPointOn(rg, s, 3, b, x, pt);
                add(pt, 0, 0, 0);
            }
        } else {
            for (int m2 = 1; m2 < p; m2++)
                for (int m1 = 1; m1 < p; m1++) {
                    f.Point(x[m1], x[m2], pt);
                    add(pt, 0, 0, 0);
                }
        }
    } else if (family == 2) {
        const double* op = poly1d.GetPoints(p - 1, BasisType::GaussLegendre);
        const double* cp = poly1d.GetPoints(p, BasisType::GaussLobatto);
        if (g == Geometry::SEGMENT) {
            for (int i = 0; i < p; i++) {
                f.Point(op[i], 0, pt);
                // On a segment a direction is just a signed length, kept in dir[0] with dir[1]
                // zero, so that the dot and cross tests in BuildOrientationTables work unchanged.
                add(pt, f.a1[0], 0, 0);
            }
        } else if (g == Geometry::TRIANGLE) {
            // For p = 1 a triangle has no interior ND dofs, and p - 2 would be a negative order
            // for the point set.
            if (p >= 2) {
                const double* xp = poly1d.GetPoints(p - 2, BasisType::GaussLegendre);
                for (const auto& b : lattice::SimplexTuples(2, p - 2)) {
                    lattice::SimplexPointOn(rg, s, 3, b, xp, pt);
                    // Both tangential dofs of a point are added one after the other, giving p(p -
                    // 1) dofs in adjacent pairs.
                    add(pt, f.a1[0], f.a1[1], 0);
                    add(pt, f.a2[0], f.a2[1], 1);
                }
            }
        } else {
            // Dofs along a1 use open points in the a1 direction and interior closed points across
            // it. Lines with j = 0 or j = p lie on the edges and belong to them. This block and
            // the next give p(p - 1) dofs each, so p = 2 yields 4 in total.
            for (int j = 1; j < p; j++)
                for (int i = 0; i < p; i++) {
                    f.Point(op[i], cp[j], pt);
                    add(pt, f.a1[0], f.a1[1], 0);
                }
            for (int j = 0; j < p; j++)
                for (int i = 1; i < p; i++) {
                    f.Point(cp[i], op[j], pt);
                    add(pt, f.a2[0], f.a2[1], 1);
                }
        }
    } else {
        const double* op = poly1d.GetPoints(p - 1, BasisType::GaussLegendre);
        if (g == Geometry::SEGMENT) {
            for (int i = 0; i < p; i++) {
                f.Point(op[i], 0, pt);
                add(pt, f.a1[0], 0, 0);
            }
        } else if (g == Geometry::TRIANGLE) {
            for (const auto& b : lattice::SimplexTuples(2, p - 1)) {
                lattice::SimplexPointOn(rg, s, 3, b, op, pt);
                // A face dof of RT measures the normal component, so its direction is one signed
                // number and only the sign of the frame matters.
                add(pt, cross, 0, 0);
            }
        } else {
            for (int j = 0; j < p; j++)
                for (int i = 0; i < p; i++) {
                    f.Point(op[i], op[j], pt);
                    add(pt, cross, 0, 0);
                }
        }
    }
    return out;
}

} // namespace

FiniteElementCollection::~FiniteElementCollection() = default;

// The collection keeps ownership. The result is null both for an index out of range and for a
// geometry this collection has no element for, whereas DofForGeometry raises an error on a bad
// index.
const FiniteElement* FiniteElementCollection::FiniteElementForGeometry(Geometry::Type g) const {
    if (int(g) < 0 || int(g) >= Geometry::NUM_GEOMETRIES) return nullptr;
    return elements_[g].get();
}

// Counts only dofs interior to g. Those on its vertices, edges and faces are counted under these
// geometries, so this generally differs from GetDof() of the element.
int FiniteElementCollection::DofForGeometry(Geometry::Type g) const {
    FEM_VERIFY(int(g) >= 0 && int(g) < Geometry::NUM_GEOMETRIES, "unknown geometry " << int(g));
    return ndofs_[g];
}

// Entry k of the result is the local dof that matches dof k of the reoriented frame; a negative
// entry -1-m means dof m with its sign flipped.
const int* FiniteElementCollection::DofOrderForOrientation(Geometry::Type g, int o) const {
    const int no = NumOrient(g);
    FEM_VERIFY(no > 0, "geometry " << int(g) << " is not a shared entity of a mesh");
    FEM_VERIFY(o >= 0 && o < no,
               "orientation " << o << " is outside 0.." << no - 1 << " for geometry " << int(g));
    // No table was built: the entity carries no dofs, is not shared in this dimension, or the
    // family is L2. Callers must handle null rather than read it as the identity.
    if (orders_[g][o].empty()) return nullptr;
    return orders_[g][o].data();
}

const StatelessDofTransformation*
FiniteElementCollection::DofTransformationForGeometry(Geometry::Type) const {
    // By default the signed tables describe every reorientation completely; the ND collections
    // override this for geometries with triangular faces.
    return nullptr;
}

// Takes the first element found of that dimension, which relies on all elements of one dimension
// in a collection having the same map type. Trace collections have no element of the full
// dimension and abort when asked for it.
int FiniteElementCollection::GetMapType(int dim) const {
    for (int g = Geometry::NUM_GEOMETRIES - 1; g >= 0; g--)
        if (elements_[g] && elements_[g]->GetDim() == dim) return elements_[g]->GetMapType();
    FEM_ABORT("collection " << name_ << " has no element of dimension " << dim);
}

int FiniteElementCollection::GetRangeType(int dim) const {
    for (int g = Geometry::NUM_GEOMETRIES - 1; g >= 0; g--)
        if (elements_[g] && elements_[g]->GetDim() == dim) return elements_[g]->GetRangeType();
    FEM_ABORT("collection " << name_ << " has no element of dimension " << dim);
}

// Returns a dof count, not a flag. A prism has two kinds of faces and reports the larger count,
// while a 2-D cell reports its edges. Vertex dofs are not included, so a linear H1 triangle gives
// 0.
int FiniteElementCollection::HasFaceDofs(Geometry::Type g, int) const {
    switch (g) {
    case Geometry::TETRAHEDRON:
        return ndofs_[Geometry::TRIANGLE];
    case Geometry::CUBE:
        return ndofs_[Geometry::SQUARE];
    case Geometry::PRISM:
        return std::max(ndofs_[Geometry::TRIANGLE], ndofs_[Geometry::SQUARE]);
    case Geometry::TRIANGLE:
    case Geometry::SQUARE:
        return ndofs_[Geometry::SEGMENT];
    default:
        return 0;
    }
}

// Fills orders_ by laying out each shared entity twice, once with its own vertex order and once
// per orientation, and pairing the dofs that describe the same quantity. It reads order_, dim_ and
// ndofs_, so constructors must set the counts before calling it.
void FiniteElementCollection::BuildOrientationTables(Family fam) {
    if (fam == L2_FAMILY) return;
    const int famcode = fam == H1_FAMILY ? 0 : (fam == ND_FAMILY ? 2 : 3);
    const int p = order_;
    if (fam == H1_FAMILY && ndofs_[Geometry::POINT] > 0) orders_[Geometry::POINT][0] = {0};
    for (Geometry::Type g : {Geometry::SEGMENT, Geometry::TRIANGLE, Geometry::SQUARE}) {
        // Only entities shared between elements (lower dimension than the elements) have frames.
        if (ndofs_[g] == 0 || lattice::Get(g).dim >= dim_) continue;
        const int nv = lattice::Get(g).nv;
        int ident[4] = {0, 1, 2, 3};
        const auto local = EntityLayout(famcode, g, p, ident);
        // Guards the agreement between the counts written by the constructors and EntityLayout;
        // changing one without the other stops here.
        FEM_VERIFY(int(local.size()) == ndofs_[g], "internal: entity layout of geometry "
                                                       << int(g) << " has " << local.size()
                                                       << " dofs, expected " << ndofs_[g]);
        for (int o = 0; o < NumOrient(g); o++) {
            const int* sigma = OrientRow(g, o);
            int frame[4];
            for (int i = 0; i < nv; i++)
                frame[sigma[i]] = i; // frame[Orient[o][i]] = local[i]
            const auto fr = EntityLayout(famcode, g, p, frame);
            std::vector<int>& ind = orders_[g][o];
            ind.assign(fr.size(), 0);
            for (std::size_t k = 0; k < fr.size(); k++) {
                int found = -1, sign = 1;
                for (std::size_t m = 0; m < local.size() && found < 0; m++) {
                    // The same point is reached from different origins in the two layouts, so
                    // coordinates agree only up to rounding and need a tolerance.
                    if (std::abs(fr[k].x[0] - local[m].x[0]) > 1e-10 ||
                        std::abs(fr[k].x[1] - local[m].x[1]) > 1e-10)
                        continue;
                    if (fam == H1_FAMILY) {
                        // Point values have no direction, so the position decides and the sign
                        // stays positive. For p = 3 a reversed segment visits its two interior
                        // nodes backwards and gets {1, 0}.
                        found = int(m);
                    } else if (fam == ND_FAMILY && g == Geometry::TRIANGLE) {
                        // In a turned triangle the frame's edges need not be parallel to the local
                        // ones, so the two tangential dofs of a point mix by a 2×2 matrix. The
                        // table therefore records only which point and slot correspond, without
                        // signs; the mixing is left to the dof transformation. With p = 2 there is
                        // one interior point and all six orientations give {0, 1}.
                        if (fr[k].slot == local[m].slot) found = int(m);
                    } else {
                        // Parallel directions: the same quantity up to sign.
                        const double* a = fr[k].dir;
                        const double* b = local[m].dir;
                        const double dot = a[0] * b[0] + a[1] * b[1];
                        const double cr = a[0] * b[1] - a[1] * b[0];
                        // Zero cross product with nonzero dot product means parallel. On an ND
                        // square a reorientation may swap the two axes, so a slot 0 dof can match
                        // a slot 1 dof, which is why slots are ignored here. RT directions are
                        // scalars in component 0 and always pass.
                        if (std::abs(cr) < 1e-10 && std::abs(dot) > 1e-10) {
                            found = int(m);
                            sign = dot > 0 ? 1 : -1;
                        }
                    }
                }
                FEM_VERIFY(found >= 0, "internal: no local dof matches frame dof "
                                           << k << " of geometry " << int(g) << " orientation " << o);
                // The offset by one lets dof 0 carry a sign: a flipped dof 0 becomes -1 and a
                // flipped dof 2 becomes -3. A reversed ND segment with p = 2 gives {-2, -1}, and
                // an RT square face with a single dof gives 0 for even orientations and -1 for odd
                // ones.
                ind[k] = sign > 0 ? found : -1 - found;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// H1
// ---------------------------------------------------------------------------------------------

H1_FECollection::H1_FECollection(int p, int dim, int btype, int)
    : FiniteElementCollection(p, dim), btype_(btype) {
    FEM_VERIFY(p >= 1, "H1 collection order " << p << " must be at least 1");
    FEM_VERIFY(dim >= 1 && dim <= 3, "H1 collection dimension " << dim << " must be 1, 2 or 3");
    FEM_VERIFY(btype == BasisType::GaussLobatto || btype == BasisType::Positive,
               "H1 collections take basis type 1 (GaussLobatto) or 2 (Positive), got " << btype);
    const bool pos = btype == BasisType::Positive;
    char buf[64];
    std::snprintf(buf, sizeof(buf), pos ? "H1Pos_%dD_P%d" : "H1_%dD_P%d", dim, p);
    name_ = buf;
    elements_[Geometry::POINT] = std::make_unique<PointFiniteElement>();
    for (Geometry::Type g :
         {Geometry::SEGMENT, Geometry::TRIANGLE, Geometry::SQUARE, Geometry::TETRAHEDRON, Geometry::CUBE}) {
        // Lower-dimensional elements are created too, for use on edges and faces, but nothing
        // above the collection's dimension.
        if (lattice::Get(g).dim > dim) continue;
        if (lattice::IsTensor(g))
            elements_[g] = pos ? std::unique_ptr<FiniteElement>(new H1Pos_TensorElement(g, p))
                               : std::unique_ptr<FiniteElement>(new H1_TensorElement(g, p));
        else
            elements_[g] = pos ? std::unique_ptr<FiniteElement>(new H1Pos_SimplexElement(g, p))
                               : std::unique_ptr<FiniteElement>(new H1_SimplexElement(g, p));
    }
    if (dim == 3)
        elements_[Geometry::PRISM] = pos ? std::unique_ptr<FiniteElement>(new H1Pos_WedgeElement(p))
                                         : std::unique_ptr<FiniteElement>(new H1_WedgeElement(p));
    // Interior counts follow from q = p - 1 interior nodes per direction. For p = 3 an edge has 2,
    // a triangle 1, a square 4, a tetrahedron 0, a cube 8 and a prism 2. A cubic tetrahedron then
    // adds up to 4 + 6·2 + 4·1 + 0 = 20 dofs.
    const int q = p - 1;
    ndofs_[Geometry::POINT] = 1;
    ndofs_[Geometry::SEGMENT] = q;
    ndofs_[Geometry::TRIANGLE] = dim >= 2 ? q * (q - 1) / 2 : 0;
    ndofs_[Geometry::SQUARE] = dim >= 2 ? q * q : 0;
    ndofs_[Geometry::TETRAHEDRON] = dim == 3 ? q * (q - 1) * (q - 2) / 6 : 0;
    ndofs_[Geometry::CUBE] = dim == 3 ? q * q * q : 0;
    ndofs_[Geometry::PRISM] = dim == 3 ? q * q * (q - 1) / 2 : 0;
    BuildOrientationTables(H1_FAMILY);
}

// ---------------------------------------------------------------------------------------------
// L2
// ---------------------------------------------------------------------------------------------

L2_FECollection::L2_FECollection(int p, int dim, int btype, int map_type, int)
    : FiniteElementCollection(p, dim), btype_(btype), map_type_(map_type) {
    FEM_VERIFY(p >= 0, "L2 collection order " << p << " must be non-negative");
    FEM_VERIFY(dim >= 1 && dim <= 3, "L2 collection dimension " << dim << " must be 1, 2 or 3");
    FEM_VERIFY(btype == BasisType::GaussLegendre || btype == BasisType::GaussLobatto,
               "L2 collections take basis type 0 (GaussLegendre) or 1 (GaussLobatto), got " << btype);
    FEM_VERIFY(map_type == FiniteElement::VALUE || map_type == FiniteElement::INTEGRAL,
               "L2 map type " << map_type << " must be VALUE (0) or INTEGRAL (1)");
    char buf[64];
    // Basis and map type are part of the name so that New can rebuild the same collection from it.
    std::snprintf(buf, sizeof(buf), map_type == FiniteElement::VALUE ? "L2_T%d_%dD_P%d" : "L2Int_T%d_%dD_P%d",
                  btype, dim, p);
    name_ = buf;
    for (Geometry::Type g :
         {Geometry::SEGMENT, Geometry::TRIANGLE, Geometry::SQUARE, Geometry::TETRAHEDRON, Geometry::CUBE}) {
        if (lattice::Get(g).dim > dim) continue;
        if (lattice::IsTensor(g))
            elements_[g] = std::make_unique<L2_TensorElement>(g, p, btype, map_type);
        else
            elements_[g] = std::make_unique<L2_SimplexElement>(g, p, btype, map_type);
        // Each dof belongs to the interior of a cell, so nothing is shared between neighbours.
        // Elements of lower dimension exist but get no dof count, and no orientation tables are
        // built.
        if (lattice::Get(g).dim == dim) ndofs_[g] = elements_[g]->GetDof();
    }
    if (dim == 3) {
        elements_[Geometry::PRISM] = std::make_unique<L2_WedgeElement>(p, btype, map_type);
        ndofs_[Geometry::PRISM] = elements_[Geometry::PRISM]->GetDof();
    }
}

// ---------------------------------------------------------------------------------------------
// ND
// ---------------------------------------------------------------------------------------------

ND_FECollection::ND_FECollection(int p, int dim, int cb_type, int ob_type) : FiniteElementCollection(p, dim) {
    FEM_VERIFY(p >= 1, "ND collection order " << p << " must be at least 1");
    FEM_VERIFY(dim == 2 || dim == 3, "ND collection dimension " << dim << " must be 2 or 3");
    FEM_VERIFY(cb_type == BasisType::GaussLobatto && ob_type == BasisType::GaussLegendre,
               "ND collections use closed basis type 1 and open basis type 0, got " << cb_type << " and "
                                                                                    << ob_type);
    name_ = "ND_" + std::to_string(dim) + "D_P" + std::to_string(p);
    elements_[Geometry::SEGMENT] = std::make_unique<ND_SegmentElement>(p);
    elements_[Geometry::TRIANGLE] = std::make_unique<ND_SimplexElement>(Geometry::TRIANGLE, p);
    elements_[Geometry::SQUARE] = std::make_unique<ND_TensorElement>(Geometry::SQUARE, p);
    if (dim == 3) {
        elements_[Geometry::TETRAHEDRON] = std::make_unique<ND_SimplexElement>(Geometry::TETRAHEDRON, p);
        elements_[Geometry::CUBE] = std::make_unique<ND_TensorElement>(Geometry::CUBE, p);
        elements_[Geometry::PRISM] = std::make_unique<ND_WedgeElement>(p);
    }
    // Interior counts again: for p = 2 a tetrahedron has 6·2 edge dofs, 4·2 face dofs and none
    // inside, 20 in total.
    ndofs_[Geometry::SEGMENT] = p;
    ndofs_[Geometry::TRIANGLE] = p * (p - 1);
    ndofs_[Geometry::SQUARE] = 2 * p * (p - 1);
    ndofs_[Geometry::TETRAHEDRON] = dim == 3 ? p * (p - 1) * (p - 2) / 2 : 0;
    ndofs_[Geometry::CUBE] = dim == 3 ? 3 * p * (p - 1) * (p - 1) : 0;
    // Prism interior: (x, y) pairs at the triangle's interior points in p - 1 layers, z components
    // at the triangle's interior nodes in p layers.
    ndofs_[Geometry::PRISM] = dim == 3 ? p * (p - 1) * (p - 1) + p * (p - 1) * (p - 2) / 2 : 0;
    BuildOrientationTables(ND_FAMILY);
    // Transformations are needed only where triangles are shared faces and carry dofs. In 2-D a
    // triangle is a cell, and for p = 1 it has no interior dofs; the pointers then stay null.
    if (dim == 3 && p >= 2) {
        tri_trans_ = std::make_unique<ND_TriDofTransformation>(p);
        tet_trans_ = std::make_unique<ND_TetDofTransformation>(p);
        wedge_trans_ = std::make_unique<ND_WedgeDofTransformation>(p);
    }
}

// Null means no transformation applies. This includes the cube, whose square faces are fully
// handled by the signed tables.
const StatelessDofTransformation* ND_FECollection::DofTransformationForGeometry(Geometry::Type g) const {
    if (g == Geometry::TRIANGLE) return tri_trans_.get();
    if (g == Geometry::TETRAHEDRON) return tet_trans_.get();
    if (g == Geometry::PRISM) return wedge_trans_.get();
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// RT
// ---------------------------------------------------------------------------------------------

RT_FECollection::RT_FECollection(int k, int dim, int cb_type, int ob_type)
    : FiniteElementCollection(k + 1, dim) {
    // The base class receives k + 1 as its order, since EntityLayout works with p = k + 1 points
    // per direction, while the name keeps k. RT_3D_P0 therefore has order_ 1.
    FEM_VERIFY(k >= 0, "RT collection order " << k << " must be non-negative");
    FEM_VERIFY(dim == 2 || dim == 3, "RT collection dimension " << dim << " must be 2 or 3");
    FEM_VERIFY(cb_type == BasisType::GaussLobatto && ob_type == BasisType::GaussLegendre,
               "RT collections use closed basis type 1 and open basis type 0, got " << cb_type << " and "
                                                                                    << ob_type);
    name_ = "RT_" + std::to_string(dim) + "D_P" + std::to_string(k);
    const int p = k + 1;
    if (dim == 2) {
        // The trace of an RT field on a facet is its normal component, a scalar polynomial of
        // degree k. Facets thus use L2 elements with the INTEGRAL map, which scales values by the
        // facet's measure as the flux requires.
        elements_[Geometry::SEGMENT] = std::make_unique<L2_TensorElement>(
            Geometry::SEGMENT, k, BasisType::GaussLegendre, FiniteElement::INTEGRAL);
        elements_[Geometry::TRIANGLE] = std::make_unique<RT_SimplexElement>(Geometry::TRIANGLE, k);
        elements_[Geometry::SQUARE] = std::make_unique<RT_TensorElement>(Geometry::SQUARE, k);
        ndofs_[Geometry::SEGMENT] = p;
        ndofs_[Geometry::TRIANGLE] = p * (p - 1);
        ndofs_[Geometry::SQUARE] = 2 * p * (p - 1);
    } else {
        elements_[Geometry::TRIANGLE] = std::make_unique<L2_SimplexElement>(
            Geometry::TRIANGLE, k, BasisType::GaussLegendre, FiniteElement::INTEGRAL);
        elements_[Geometry::SQUARE] = std::make_unique<L2_TensorElement>(
            Geometry::SQUARE, k, BasisType::GaussLegendre, FiniteElement::INTEGRAL);
        elements_[Geometry::TETRAHEDRON] = std::make_unique<RT_SimplexElement>(Geometry::TETRAHEDRON, k);
        elements_[Geometry::CUBE] = std::make_unique<RT_TensorElement>(Geometry::CUBE, k);
        elements_[Geometry::PRISM] = std::make_unique<RT_WedgeElement>(k);
        // In 3-D only faces and cells have elements and dofs; edges have neither. For k = 1 a
        // tetrahedron has 4·3 face dofs and 3 interior ones, 15 in total.
        ndofs_[Geometry::TRIANGLE] = p * (p + 1) / 2;
        ndofs_[Geometry::SQUARE] = p * p;
        ndofs_[Geometry::TETRAHEDRON] = (p - 1) * p * (p + 1) / 2;
        ndofs_[Geometry::CUBE] = 3 * p * p * (p - 1);
        // Prism interior: (x, y) pairs at the triangle's interior points in p layers, z components at
        // S_p in p - 1 layers.
        ndofs_[Geometry::PRISM] = p * p * (p - 1) + p * (p + 1) * (p - 1) / 2;
    }
    BuildOrientationTables(RT_FAMILY);
}

// ---------------------------------------------------------------------------------------------
// Traces (static condensation): the shared-entity dofs of H1 and ND, without element interiors
// ---------------------------------------------------------------------------------------------

H1_Trace_FECollection::H1_Trace_FECollection(int p, int dim, int btype)
    : FiniteElementCollection(p, dim), btype_(btype) {
    FEM_VERIFY(p >= 1, "H1 trace collection order " << p << " must be at least 1");
    FEM_VERIFY(dim >= 1 && dim <= 3, "H1 trace collection dimension " << dim << " must be 1, 2 or 3");
    FEM_VERIFY(btype == BasisType::GaussLobatto || btype == BasisType::Positive,
               "H1 trace collections take basis type 1 (GaussLobatto) or 2 (Positive), got " << btype);
    const bool pos = btype == BasisType::Positive;
    char buf[64];
    std::snprintf(buf, sizeof(buf), pos ? "H1Pos_Trace_%dD_P%d" : "H1_Trace_%dD_P%d", dim, p);
    name_ = buf;
    // Elements of the face geometries (and below); element interiors carry no dofs.
    elements_[Geometry::POINT] = std::make_unique<PointFiniteElement>();
    for (Geometry::Type g : {Geometry::SEGMENT, Geometry::TRIANGLE, Geometry::SQUARE}) {
        // The comparison is strict, so cells themselves are left out: in 1-D only the point
        // element remains, in 2-D points and segments.
        if (lattice::Get(g).dim >= dim) continue;
        if (lattice::IsTensor(g))
            elements_[g] = pos ? std::unique_ptr<FiniteElement>(new H1Pos_TensorElement(g, p))
                               : std::unique_ptr<FiniteElement>(new H1_TensorElement(g, p));
        else
            elements_[g] = pos ? std::unique_ptr<FiniteElement>(new H1Pos_SimplexElement(g, p))
                               : std::unique_ptr<FiniteElement>(new H1_SimplexElement(g, p));
    }
    const int q = p - 1;
    ndofs_[Geometry::POINT] = 1;
    ndofs_[Geometry::SEGMENT] = dim >= 2 ? q : 0;
    ndofs_[Geometry::TRIANGLE] = dim == 3 ? q * (q - 1) / 2 : 0;
    ndofs_[Geometry::SQUARE] = dim == 3 ? q * q : 0;
    BuildOrientationTables(H1_FAMILY);
}

ND_Trace_FECollection::ND_Trace_FECollection(int p, int dim, int cb_type, int ob_type)
    : FiniteElementCollection(p, dim) {
    FEM_VERIFY(p >= 1, "ND trace collection order " << p << " must be at least 1");
    FEM_VERIFY(dim == 2 || dim == 3, "ND trace collection dimension " << dim << " must be 2 or 3");
    FEM_VERIFY(cb_type == BasisType::GaussLobatto && ob_type == BasisType::GaussLegendre,
               "ND trace collections use closed basis type 1 and open basis type 0, got " << cb_type << " and "
                                                                                          << ob_type);
    name_ = "ND_Trace_" + std::to_string(dim) + "D_P" + std::to_string(p);
    elements_[Geometry::SEGMENT] = std::make_unique<ND_SegmentElement>(p);
    ndofs_[Geometry::SEGMENT] = p;
    if (dim == 3) {
        elements_[Geometry::TRIANGLE] = std::make_unique<ND_SimplexElement>(Geometry::TRIANGLE, p);
        elements_[Geometry::SQUARE] = std::make_unique<ND_TensorElement>(Geometry::SQUARE, p);
        ndofs_[Geometry::TRIANGLE] = p * (p - 1);
        ndofs_[Geometry::SQUARE] = 2 * p * (p - 1);
    }
    BuildOrientationTables(ND_FAMILY);
    if (dim == 3 && p >= 2) {
        // The tetrahedron's trace dofs are its 6p edge dofs and the four face blocks: the ND
        // tetrahedron's transformation without the (identity) interior.
        tri_trans_ = std::make_unique<ND_TriDofTransformation>(p);
        // The arguments follow the layout of the dofs: total size, order, offset of the first face
        // block and number of faces. For p = 2 that is 20 dofs with the blocks starting at 12; for
        // p = 3 it is 42 starting at 18, where the full ND tetrahedron has 3 more interior dofs.
        tet_trans_ = std::make_unique<ND_FaceBlockDofTransformation>(6 * p + 4 * p * (p - 1), p, 6 * p, 4);
    }
}

const StatelessDofTransformation* ND_Trace_FECollection::DofTransformationForGeometry(Geometry::Type g) const {
    if (g == Geometry::TRIANGLE) return tri_trans_.get();
    if (g == Geometry::TETRAHEDRON) return tet_trans_.get();
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------------------------

FiniteElementCollection* FiniteElementCollection::New(const char* name) {
    // The caller owns the returned collection. Names give the dimension first, whereas the
    // constructors take the order first; values out of range parse correctly and are then rejected
    // by the constructor's checks.
    FEM_VERIFY(name, "null finite-element collection name");
    int d = 0, p = 0, b = 0, n = 0;
    const std::size_t len = std::strlen(name);
    // sscanf ignores text after the last conversion, so the count stored by %n must equal the
    // whole length. "H1_3D_P2x" reads both numbers but stops after 8 of 9 characters and is
    // refused. %n does not add to the return value, hence the comparisons with 2 and 3.
    auto full = [&](int consumed) { return consumed == int(len); };
    if (std::sscanf(name, "H1_%dD_P%d%n", &d, &p, &n) == 2 && full(n)) return new H1_FECollection(p, d);
    if (std::sscanf(name, "H1Pos_%dD_P%d%n", &d, &p, &n) == 2 && full(n)) return new H1Pos_FECollection(p, d);
    if (std::sscanf(name, "L2_T%d_%dD_P%d%n", &b, &d, &p, &n) == 3 && full(n))
        return new L2_FECollection(p, d, b);
    if (std::sscanf(name, "L2Int_T%d_%dD_P%d%n", &b, &d, &p, &n) == 3 && full(n))
        return new L2_FECollection(p, d, b, FiniteElement::INTEGRAL);
    if (std::sscanf(name, "L2_%dD_P%d%n", &d, &p, &n) == 2 && full(n)) return new L2_FECollection(p, d);
    if (std::sscanf(name, "ND_%dD_P%d%n", &d, &p, &n) == 2 && full(n)) return new ND_FECollection(p, d);
    // The earlier "H1_%d" pattern cannot take a trace name, because it fails to read a number at
    // the "T"; the order of these tests therefore does not matter.
    if (std::sscanf(name, "H1_Trace_%dD_P%d%n", &d, &p, &n) == 2 && full(n))
        return new H1_Trace_FECollection(p, d);
    if (std::sscanf(name, "H1Pos_Trace_%dD_P%d%n", &d, &p, &n) == 2 && full(n))
        return new H1_Trace_FECollection(p, d, BasisType::Positive);
    if (std::sscanf(name, "ND_Trace_%dD_P%d%n", &d, &p, &n) == 2 && full(n))
        return new ND_Trace_FECollection(p, d);
    if (std::sscanf(name, "RT_%dD_P%d%n", &d, &p, &n) == 2 && full(n)) return new RT_FECollection(p, d);
    FEM_ABORT(
        "unknown finite-element collection name '"
        << name
        << "'; expected H1_<d>D_P<p>, H1Pos_<d>D_P<p>, L2_T<b>_<d>D_P<p>, ND_<d>D_P<p>, RT_<d>D_P<k>, "
           "H1_Trace_<d>D_P<p> or ND_Trace_<d>D_P<p>");
}

} // namespace fem
