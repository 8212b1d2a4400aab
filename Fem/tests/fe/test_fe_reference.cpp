// Reference elements of every family, geometry (prisms included) and order 1-4: the dual-basis property of
// the dof functionals, derivatives against finite differences, exact reproduction of the element's polynomial
// space, and the exact sequence grad H1 ⊂ ND, curl ND ⊂ RT (L2 in 2-D), div RT ⊂ L2.
#include "Fem/tests/fe/fe_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <vector>

using namespace fem;
using namespace fem::test;

namespace {

// Checks the elements made by MakeElement against values obtained in an independent way. AllCases
// lists the family, geometry and order triples that the first three tests loop over, and Describe
// labels them in failure output. RandomPoly builds scalar polynomials that RandomMember combines
// into a field of the element's space; Interpolate turns a field into dofs and EvalField turns
// dofs back into values, so the round trip must return the field. The exact-sequence test makes
// the same round trip with derivatives, from one family into the next. Points are reference
// coordinates throughout, and the generators have fixed seeds, so a failure repeats.
struct Case {
    Family fam;
    Geometry::Type geom;
    int order;
};

// The geometry appears as its enum number, so a failure message has to be read against the
// Geometry::Type values.
std::string Describe(const Case& c) {
    std::ostringstream s;
    s << FamilyName(c.fam) << " geometry " << int(c.geom) << " order " << c.order;
    return s.str();
}

// Gives 29 cases per p, five families on six geometries less RT on the segment, so 116 over the
// four values of p.
std::vector<Case> AllCases() {
    std::vector<Case> cases;
    const Geometry::Type geoms[] = {Geometry::SEGMENT,     Geometry::TRIANGLE, Geometry::SQUARE,
                                    Geometry::TETRAHEDRON, Geometry::CUBE,     Geometry::PRISM};
    for (int p = 1; p <= 4; p++)
        for (auto g : geoms) {
            cases.push_back({Family::H1, g, p});
            cases.push_back({Family::H1Pos, g, p});
            // L2 is taken one order lower, 0 to 3, which pairs it with the divergence of the RT
            // element of the same p. Order 0 is the constant element, so code that uses the order
            // must cope with zero.
            cases.push_back({Family::L2, g, p - 1});
            cases.push_back({Family::ND, g, p});
            if (g != Geometry::SEGMENT) cases.push_back({Family::RT, g, p});
        }
    return cases;
}

// A random polynomial with monomials x^a y^b z^c allowed by `keep`, with its gradient.
struct Poly {
    // Exponents of x, y and z with their coefficient; directions that the element lacks keep
    // exponent 0.
    struct Term {
        int a, b, c;
        double coef;
    };
    std::vector<Term> terms;
    // Exponent 0 gives 1 even at x = 0, so constant terms survive at the origin.
    static double Pw(double x, int n) {
        double r = 1.0;
        for (int i = 0; i < n; i++)
            r *= x;
        return r;
    }
    // Reads x[0] to x[2] whatever the dimension, so callers must pass three readable entries. In
    // 1-D and 2-D the surplus coordinates are raised to the power 0 and have no effect.
    double Value(const double* x) const {
        double s = 0.0;
        for (const auto& t : terms)
            s += t.coef * Pw(x[0], t.a) * Pw(x[1], t.b) * Pw(x[2], t.c);
        return s;
    }
};

// Walks the exponent box 0..6 in each direction that exists and draws one coefficient for each
// monomial that keep accepts. The number of draws depends on keep, so changing a space also
// changes the random numbers that later cases receive.
Poly RandomPoly(int dim, const std::function<bool(int, int, int)>& keep, std::mt19937& rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Poly P;
    // Upper limit of any exponent: a keep that allows more would be cut off silently. The orders
    // used here stop at 4, so nothing is lost.
    const int n = 6;
    for (int c = 0; c <= (dim > 2 ? n : 0); c++)
        for (int b = 0; b <= (dim > 1 ? n : 0); b++)
            for (int a = 0; a <= n; a++)
                if (keep(a, b, c)) P.terms.push_back({a, b, c, u(rng)});
    return P;
}

// p is captured by value because the returned predicate outlives this call.
std::function<bool(int, int, int)> TotalDegree(int p) {
    return [p](int a, int b, int c) { return a + b + c <= p; };
}
// Each exponent has its own limit: PerDirection(1, 2, 0) keeps 2 * 3 * 1 = 6 monomials. A limit of
// 0 switches a direction off.
std::function<bool(int, int, int)> PerDirection(int px, int py, int pz) {
    return [=](int a, int b, int c) { return a <= px && b <= py && c <= pz; };
}
// Prisms: degree pt in (x, y) together, pz in z.
std::function<bool(int, int, int)> TriangleTimesSegment(int pt, int pz) {
    // The limit pt binds a and b jointly while c is free up to pz: pt = 1, pz = 1 keeps {1, x, y}
    // times {1, z}, six monomials.
    return [=](int a, int b, int c) { return a + b <= pt && c <= pz; };
}

// A random member of the element's polynomial space.
VectorFn RandomMember(const Case& c, std::mt19937& rng) {
    // The polynomials are drawn here and copied into the returned closure, so the field stays
    // fixed however often it is evaluated and needs neither c nor rng afterwards. Scalar families
    // write only u[0]; vector families write d components.
    const int d = GeomDim(c.geom), p = c.order;
    const bool t = IsTensor(c.geom);
    if (c.geom == Geometry::PRISM) {
        // H1/L2: P_p ⊗ P_p. ND: (P_{p-1}^2 + (-y, x) P_{p-1}) ⊗ P_p, then P_p ⊗ P_{p-1} along z.
        // RT: (P_{p-1}^2 + (x, y) P_{p-1}) ⊗ P_{p-1}, then P_{p-1} ⊗ P_p along z.
        if (c.fam != Family::ND && c.fam != Family::RT) {
            Poly P = RandomPoly(3, TriangleTimesSegment(p, p), rng);
            return [P](const double* x, double* u) { u[0] = P.Value(x); };
        }
        const bool nd = c.fam == Family::ND;
        // Degree in z of the two in-plane components; the z component has the opposite pairing, as
        // the last entry of q shows.
        const int pz = nd ? p : p - 1;
        // A braced list is evaluated left to right, so the four polynomials take their random
        // numbers in a fixed order. q[0] and q[1] are the plain in-plane parts, q[2] is the
        // multiplier m and q[3] the z component.
        std::vector<Poly> q = {
            RandomPoly(3, TriangleTimesSegment(p - 1, pz), rng),
            RandomPoly(3, TriangleTimesSegment(p - 1, pz), rng),
            RandomPoly(3, TriangleTimesSegment(p - 1, pz), rng),
            RandomPoly(3, nd ? TriangleTimesSegment(p, p - 1) : TriangleTimesSegment(p - 1, p), rng)};
        return [q, nd](const double* x, double* u) {
            const double m = q[2].Value(x);
            // For ND the added part is (-y, x) m, whose product with (x, y) vanishes; for RT it is
            // (x, y) m itself. Either one raises the in-plane degree from p - 1 to p without
            // filling the whole degree-p space.
            u[0] = q[0].Value(x) + (nd ? -x[1] : x[0]) * m;
            u[1] = q[1].Value(x) + (nd ? x[0] : x[1]) * m;
            u[2] = q[3].Value(x);
        };
    }
    if (c.fam == Family::H1 || c.fam == Family::H1Pos || c.fam == Family::L2) {
        // Here p is the element's own order, already lowered for L2 in AllCases. Directions beyond
        // d get limit 0.
        Poly P = RandomPoly(d, t ? PerDirection(p, d > 1 ? p : 0, d > 2 ? p : 0) : TotalDegree(p), rng);
        return [P](const double* x, double* u) { u[0] = P.Value(x); };
    }
    // Only ND arrives here, since scalar families have returned and AllCases has no RT segment.
    // Its single component has degree p - 1.
    if (c.geom == Geometry::SEGMENT) {
        Poly P = RandomPoly(1, TotalDegree(p - 1), rng);
        return [P](const double* x, double* u) { u[0] = P.Value(x); };
    }
    std::vector<Poly> comps;
    if (t) {
        // ND: degree p-1 along the component's axis and p across; RT the other way round.
        const int along = c.fam == Family::ND ? p - 1 : p, across = c.fam == Family::ND ? p : p - 1;
        for (int k = 0; k < d; k++) {
            int deg[3] = {across, across, across};
            deg[k] = along;
            comps.push_back(RandomPoly(d, PerDirection(deg[0], d > 1 ? deg[1] : 0, d > 2 ? deg[2] : 0), rng));
        }
        return [comps, d](const double* x, double* u) {
            for (int k = 0; k < d; k++)
                u[k] = comps[k].Value(x);
        };
    }
    // Simplices: P_{p-1}^d plus X × w (ND, 3-D), (-y, x) m (ND, 2-D) or x m (RT).
    for (int k = 0; k < d; k++)
        comps.push_back(RandomPoly(d, TotalDegree(p - 1), rng));
    std::vector<Poly> extra;
    // The 3-D ND part needs a vector w with three components; the other simplex cases need one
    // scalar multiplier.
    const int ne = (c.fam == Family::ND && d == 3) ? 3 : 1;
    for (int k = 0; k < ne; k++)
        extra.push_back(RandomPoly(d, TotalDegree(p - 1), rng));
    const bool nd = c.fam == Family::ND;
    return [comps, extra, d, nd](const double* x, double* u) {
        for (int k = 0; k < d; k++)
            u[k] = comps[k].Value(x);
        if (!nd) {
            const double m = extra[0].Value(x);
            for (int k = 0; k < d; k++)
                u[k] += x[k] * m;
        } else if (d == 2) {
            const double m = extra[0].Value(x);
            u[0] += -x[1] * m;
            u[1] += x[0] * m;
        } else {
            // The cross product of x with w is orthogonal to x, which is what keeps these extra
            // terms of degree p inside the ND space.
            const double w[3] = {extra[0].Value(x), extra[1].Value(x), extra[2].Value(x)};
            u[0] += x[1] * w[2] - x[2] * w[1];
            u[1] += x[2] * w[0] - x[0] * w[2];
            u[2] += x[0] * w[1] - x[1] * w[0];
        }
    };
}

// Field of the element with the given dofs at ip (scalar in u[0], vector in u[0..d-1]).
void EvalField(const FiniteElement& fe, const Vector& dofs, const IntegrationPoint& ip, double* u) {
    // The range type decides which calculation the element supports: scalar elements use
    // CalcShape, vector ones CalcVShape. Both are taken at the reference point, unmapped.
    if (fe.GetRangeType() == FiniteElement::SCALAR) {
        Vector s;
        fe.CalcShape(ip, s);
        u[0] = s * dofs;
        return;
    }
    DenseMatrix vs;
    fe.CalcVShape(ip, vs);
    // Row j of vs belongs to dof j and column c to a component, so this is the transposed matrix
    // times the dof vector.
    for (int c = 0; c < fe.GetDim(); c++) {
        double v = 0.0;
        for (int j = 0; j < fe.GetDof(); j++)
            v += vs(j, c) * dofs(j);
        u[c] = v;
    }
}

// Dofs of f in the element: functionals for nodal and vector elements, a collocation solve for
// Bernstein elements (whose dofs are coefficients).
Vector Interpolate(const FiniteElement& fe, const VectorFn& f) {
    // Vector elements go first because their functionals need a direction at each node, which
    // point values of a scalar do not supply.
    if (auto v = dynamic_cast<const VectorFiniteElement*>(&fe)) return VectorDofs(*v, f);
    Vector vals = NodalDofs(fe, [&](const double* x) {
        double u[3];
        f(x, u);
        // Only the first component is used, so for a scalar element f needs to fill no more than
        // u[0].
        return u[0];
    });
    // For nodal elements the values at the nodes already are the dofs.
    if (!dynamic_cast<const PositiveFiniteElement*>(&fe)) return vals;
    // Row k of V holds the shape functions at node k, stored column by column, and the solve
    // replaces the node values in vals by coefficients. For order 2 on a segment with nodes 0, 0.5
    // and 1 the middle row is 0.25, 0.5, 0.25; x^2 has node values 0, 0.25, 1 and gets
    // coefficients 0, 0, 1.
    const int n = fe.GetDof();
    std::vector<double> V(std::size_t(n) * n);
    Vector s;
    for (int k = 0; k < n; k++) {
        fe.CalcShape(fe.GetNodes().IntPoint(k), s);
        for (int j = 0; j < n; j++)
            V[k + n * j] = s(j);
    }
    SolveDense(n, V, 1, vals.GetData());
    return vals;
}

} // namespace

TEST(FiniteElementReference, DofCountsAndDualBasis) {
    for (const Case& c : AllCases()) {
        SCOPED_TRACE(Describe(c));
        auto fe = MakeElement(c.fam, c.geom, c.order);
        // Fatal on mismatch, because the loops below use the dof number k as a node number.
        ASSERT_EQ(fe->GetNodes().GetNPoints(), fe->GetDof());
        const int n = fe->GetDof(), d = fe->GetDim();
        if (c.fam == Family::H1Pos) {
            // Bernstein functions are non-negative and sum to one.
            std::mt19937 rng(7);
            Vector s;
            for (int i = 0; i < 5; i++) {
                fe->CalcShape(RandomPoint(c.geom, rng), s);
                double sum = 0.0;
                for (int j = 0; j < n; j++) {
                    // The small negative bound leaves room for rounding where a function vanishes.
                    EXPECT_GE(s(j), -1e-15);
                    sum += s(j);
                }
                EXPECT_NEAR(sum, 1.0, 1e-13);
            }
            // Bernstein dofs are coefficients and not node values, so the identity check below
            // does not apply to them.
            continue;
        }
        // Collects the largest deviation from the identity matrix, so a bad element reports one
        // failure and not one per matrix entry.
        double err = 0.0;
        for (int k = 0; k < n; k++) {
            const IntegrationPoint& ip = fe->GetNodes().IntPoint(k);
            if (auto v = dynamic_cast<const VectorFiniteElement*>(fe.get())) {
                DenseMatrix vs;
                fe->CalcVShape(ip, vs);
                for (int j = 0; j < n; j++) {
                    double s = 0.0;
                    for (int cc = 0; cc < d; cc++)
                        s += v->GetDofDirections()[cc + d * k] * vs(j, cc);
                    // s is shape j at node k, projected on direction k, that is functional k
                    // applied to shape j. Directions are stored d numbers per dof.
                    err = std::max(err, std::abs(s - (j == k ? 1.0 : 0.0)));
                }
            } else {
                Vector s;
                fe->CalcShape(ip, s);
                for (int j = 0; j < n; j++)
                    err = std::max(err, std::abs(s(j) - (j == k ? 1.0 : 0.0)));
            }
        }
        EXPECT_LT(err, 1e-12);
    }
}

TEST(FiniteElementReference, DerivativesMatchFiniteDifferences) {
    std::mt19937 rng(11);
    // The central difference has a truncation error of order h^2, about 1e-12, and a rounding
    // error of about 1e-16 / h = 1e-10. Both stay well below the 1e-6 tolerance; a much smaller h
    // would let rounding dominate.
    const double h = 1e-6;
    for (const Case& c : AllCases()) {
        SCOPED_TRACE(Describe(c));
        auto fe = MakeElement(c.fam, c.geom, c.order);
        const int n = fe->GetDof(), d = fe->GetDim();
        const IntegrationPoint ip = RandomPoint(c.geom, rng);
        // Moves a copy of the point along one reference axis and leaves ip itself unchanged for
        // the exact derivatives.
        auto shifted = [&](int dir, double s) {
            IntegrationPoint q = ip;
            (dir == 0 ? q.x : dir == 1 ? q.y : q.z) += s;
            return q;
        };
        if (fe->GetRangeType() == FiniteElement::SCALAR) {
            DenseMatrix ds;
            fe->CalcDShape(ip, ds);
            Vector sp, sm;
            for (int dir = 0; dir < d; dir++) {
                fe->CalcShape(shifted(dir, h), sp);
                fe->CalcShape(shifted(dir, -h), sm);
                for (int j = 0; j < n; j++)
                    EXPECT_NEAR(ds(j, dir), (sp(j) - sm(j)) / (2 * h), 1e-6 * (1 + std::abs(ds(j, dir))));
            }
            continue;
        }
        // A vector element on a segment has neither a curl nor a divergence to compare here.
        if (d == 1) continue;
        // Jacobian of every vector shape by central differences: J[j][comp][dir].
        std::vector<double> J(std::size_t(n) * 9);
        DenseMatrix vp, vm;
        for (int dir = 0; dir < d; dir++) {
            fe->CalcVShape(shifted(dir, h), vp);
            fe->CalcVShape(shifted(dir, -h), vm);
            for (int j = 0; j < n; j++)
                for (int comp = 0; comp < d; comp++)
                    J[j * 9 + comp * 3 + dir] = (vp(j, comp) - vm(j, comp)) / (2 * h);
        }
        if (c.fam == Family::ND) {
            DenseMatrix curl;
            fe->CalcCurlShape(ip, curl);
            for (int j = 0; j < n; j++) {
                const double* g = &J[j * 9];
                if (d == 2) {
                    // The scalar curl in 2-D: x derivative of component 1 (offset 3) minus y
                    // derivative of component 0 (offset 1).
                    EXPECT_NEAR(curl(j, 0), g[3 + 0] - g[0 + 1], 1e-6 * (1 + std::abs(curl(j, 0))));
                } else {
                    // Entry 0 is the y derivative of component 2 minus the z derivative of
                    // component 1; the other two follow by cyclic shift.
                    const double ex[3] = {g[2 * 3 + 1] - g[1 * 3 + 2], g[0 * 3 + 2] - g[2 * 3 + 0],
                                          g[1 * 3 + 0] - g[0 * 3 + 1]};
                    for (int cc = 0; cc < 3; cc++)
                        EXPECT_NEAR(curl(j, cc), ex[cc], 1e-6 * (1 + std::abs(ex[cc])));
                }
            }
        } else {
            Vector div;
            fe->CalcDivShape(ip, div);
            for (int j = 0; j < n; j++) {
                double ex = 0.0;
                for (int cc = 0; cc < d; cc++)
                    ex += J[j * 9 + cc * 3 + cc];
                EXPECT_NEAR(div(j), ex, 1e-6 * (1 + std::abs(ex)));
            }
        }
    }
}

TEST(FiniteElementReference, ReproducesItsPolynomialSpace) {
    std::mt19937 rng(3);
    for (const Case& c : AllCases()) {
        SCOPED_TRACE(Describe(c));
        auto fe = MakeElement(c.fam, c.geom, c.order);
        const VectorFn f = RandomMember(c, rng);
        // f lies in the element's space, so interpolation loses nothing and the values must agree
        // at arbitrary points, not just at the nodes.
        const Vector dofs = Interpolate(*fe, f);
        // A scalar element defines only component 0; a vector element has one component per
        // dimension.
        const int rd = fe->GetRangeType() == FiniteElement::SCALAR ? 1 : fe->GetDim();
        for (int i = 0; i < 6; i++) {
            const IntegrationPoint ip = RandomPoint(c.geom, rng);
            const double x[3] = {ip.x, ip.y, ip.z};
            double ex[3] = {0, 0, 0}, got[3] = {0, 0, 0};
            f(x, ex);
            EvalField(*fe, dofs, ip, got);
            for (int k = 0; k < rd; k++)
                EXPECT_NEAR(got[k], ex[k], 1e-11 * (1 + std::abs(ex[k])));
        }
    }
}

TEST(FiniteElementReference, ExactSequence) {
    std::mt19937 rng(5);
    const Geometry::Type geoms[] = {Geometry::TRIANGLE, Geometry::SQUARE, Geometry::TETRAHEDRON,
                                    Geometry::CUBE, Geometry::PRISM};
    for (int p = 1; p <= 4; p++)
        for (auto g : geoms) {
            SCOPED_TRACE("geometry " + std::to_string(int(g)) + " order " + std::to_string(p));
            const int d = GeomDim(g);
            auto h1 = MakeElement(Family::H1, g, p);
            auto nd = MakeElement(Family::ND, g, p);
            auto rt = MakeElement(Family::RT, g, p);
            // Order p - 1, because taking a curl or a divergence costs one degree.
            auto l2 = MakeElement(Family::L2, g, p - 1);
            Vector u(h1->GetDof()), e(nd->GetDof()), r(rt->GetDof());
            u.Randomize(1);
            e.Randomize(2);
            r.Randomize(3);
            // The reference casts throw if an element is not a vector element, so a wrong type
            // cannot go unnoticed.
            const auto& ndv = dynamic_cast<const VectorFiniteElement&>(*nd);
            const auto& rtv = dynamic_cast<const VectorFiniteElement&>(*rt);
            auto ipOf = [](const double* x) {
                IntegrationPoint ip;
                ip.x = x[0];
                ip.y = x[1];
                ip.z = x[2];
                return ip;
            };
            // grad of an H1 field, interpolated into ND.
            auto grad = [&](const double* x, double* out) {
                DenseMatrix ds;
                h1->CalcDShape(ipOf(x), ds);
                for (int c = 0; c < d; c++) {
                    double s = 0.0;
                    for (int j = 0; j < h1->GetDof(); j++)
                        s += ds(j, c) * u(j);
                    out[c] = s;
                }
            };
            auto curl = [&](const double* x, double* out) {
                DenseMatrix cs;
                nd->CalcCurlShape(ipOf(x), cs);
                // The width is the number of curl components, one in 2-D and three in 3-D, so the
                // same lambda can feed either L2 or RT.
                for (int c = 0; c < cs.Width(); c++) {
                    double s = 0.0;
                    for (int j = 0; j < nd->GetDof(); j++)
                        s += cs(j, c) * e(j);
                    out[c] = s;
                }
            };
            auto div = [&](const double* x, double* out) {
                Vector ds;
                rt->CalcDivShape(ipOf(x), ds);
                out[0] = ds * r;
            };
            const Vector gdofs = VectorDofs(ndv, grad);
            // In 3-D the curl is a vector field and goes into RT through its functionals; in 2-D
            // it is a scalar and goes into L2. The evaluation below has to choose the same
            // element.
            const Vector cdofs = d == 3 ? VectorDofs(rtv, curl) : Interpolate(*l2, curl);
            const Vector ddofs = Interpolate(*l2, div);
            for (int i = 0; i < 5; i++) {
                const IntegrationPoint ip = RandomPoint(g, rng);
                const double x[3] = {ip.x, ip.y, ip.z};
                double ex[3], got[3];
                grad(x, ex);
                // Equality at points away from the nodes shows that the gradient lies in ND: a
                // field outside the space would be changed by interpolation.
                EvalField(*nd, gdofs, ip, got);
                for (int c = 0; c < d; c++)
                    EXPECT_NEAR(got[c], ex[c], 1e-10 * (1 + std::abs(ex[c])));
                curl(x, ex);
                EvalField(d == 3 ? *rt : *l2, cdofs, ip, got);
                for (int c = 0; c < (d == 3 ? 3 : 1); c++)
                    EXPECT_NEAR(got[c], ex[c], 1e-10 * (1 + std::abs(ex[c])));
                div(x, ex);
                EvalField(*l2, ddofs, ip, got);
                EXPECT_NEAR(got[0], ex[0], 1e-10 * (1 + std::abs(ex[0])));
            }
        }
}

// FULL tables agree with CalcShape/CalcDShape; TENSOR tables of a tensor element, combined through
// the lexicographic dof map, give the FULL tables back; tables are cached per rule.
TEST(FiniteElementReference, DofToQuadTables) {
    for (int p = 1; p <= 3; p++) {
        SCOPED_TRACE("order " + std::to_string(p));
        H1_TensorElement hex(Geometry::CUBE, p);
        // One more point than the p + 1 basis functions per direction, so tables with rows and
        // columns exchanged do not fit by accident.
        const int q1 = p + 2;
        IntegrationRule ir(q1 * q1 * q1);
        for (int k = 0; k < q1; k++)
            for (int j = 0; j < q1; j++)
                for (int i = 0; i < q1; i++) {
                    // x runs fastest, which is the point order the tensor tables rely on and which
                    // qx, qy and qz undo below. With p = 1 the 1-D points are 1/6, 1/2 and 5/6.
                    IntegrationPoint& ip = ir.IntPoint(i + q1 * (j + q1 * k));
                    ip.x = (i + 0.5) / q1;
                    ip.y = (j + 0.5) / q1;
                    ip.z = (k + 0.5) / q1;
                }
        const DofToQuad& full = hex.GetDofToQuad(ir, DofToQuad::FULL);
        const DofToQuad& tens = hex.GetDofToQuad(ir, DofToQuad::TENSOR);
        const DofToQuad& lexf = hex.GetDofToQuad(ir, DofToQuad::LEXICOGRAPHIC_FULL);
        // Compares addresses: the second request must return the same object, not an equal copy.
        EXPECT_EQ(&full, &hex.GetDofToQuad(ir, DofToQuad::FULL));
        ASSERT_EQ(tens.ndof, p + 1);
        ASSERT_EQ(tens.nqpt, q1);
        const Array<int>& map = hex.GetDofMap();
        ASSERT_EQ(map.Size(), hex.GetDof());
        const int nd = hex.GetDof(), nq = ir.GetNPoints(), D = p + 1;
        Vector s;
        DenseMatrix ds;
        for (int q = 0; q < nq; q++) {
            hex.CalcShape(ir.IntPoint(q), s);
            hex.CalcDShape(ir.IntPoint(q), ds);
            // With q1 = 3, q = 14 splits into qx = 2, qy = 1, qz = 1, and 2 + 3 * (1 + 3 * 1) =
            // 14.
            const int qx = q % q1, qy = (q / q1) % q1, qz = q / (q1 * q1);
            for (int lex = 0; lex < nd; lex++) {
                // lex counts basis functions with x fastest, and map gives the element's own
                // number for the same function. With D = 2, lex = 5 is (1, 0, 1).
                const int d = map[lex], dx = lex % D, dy = (lex / D) % D, dz = lex / (D * D);
                EXPECT_NEAR(full.B[q + nq * d], s(d), 1e-14);
                // Exact equality, since the lexicographic table must hold the same numbers in
                // another order and not recomputed ones.
                EXPECT_EQ(lexf.B[q + nq * lex], full.B[q + nq * d]);
                EXPECT_EQ(lexf.Gt[lex + nd * (q + nq * 2)], full.Gt[d + nd * (q + nq * 2)]);
                EXPECT_NEAR(full.Bt[d + nd * q], s(d), 1e-14);
                for (int c = 0; c < 3; c++)
                    EXPECT_NEAR(full.G[q + nq * (c + 3 * d)], ds(d, c), 1e-13);
                const double b = tens.B[qx + q1 * dx] * tens.B[qy + q1 * dy] * tens.B[qz + q1 * dz];
                // The x derivative of a product differentiates the x factor alone, so G replaces B
                // only there.
                const double gx = tens.G[qx + q1 * dx] * tens.B[qy + q1 * dy] * tens.B[qz + q1 * dz];
                EXPECT_NEAR(b, s(d), 1e-13);
                EXPECT_NEAR(gx, ds(d, 0), 1e-12);
            }
        }
        // Vector elements: values and curls.
        ND_TetrahedronElement tet(p);
        IntegrationRule tr(4);
        for (int q = 0; q < 4; q++) {
            // The coordinate sums are 0.4, 0.6, 0.8 and 1.0, so the last point lies on the slanted
            // face of the tetrahedron.
            tr.IntPoint(q).x = 0.1 + 0.15 * q;
            tr.IntPoint(q).y = 0.2;
            tr.IntPoint(q).z = 0.1 + 0.05 * q;
        }
        const DofToQuad& vt = tet.GetDofToQuad(tr, DofToQuad::FULL);
        DenseMatrix vs, cs;
        for (int q = 0; q < 4; q++) {
            tet.CalcVShape(tr.IntPoint(q), vs);
            tet.CalcCurlShape(tr.IntPoint(q), cs);
            for (int d = 0; d < tet.GetDof(); d++)
                for (int c = 0; c < 3; c++) {
                    EXPECT_NEAR(vt.B[q + 4 * (c + 3 * d)], vs(d, c), 1e-13);
                    // For this element G stores the three curl components in the slots where the
                    // scalar element keeps its gradient.
                    EXPECT_NEAR(vt.G[q + 4 * (c + 3 * d)], cs(d, c), 1e-12);
                }
        }
    }
}
