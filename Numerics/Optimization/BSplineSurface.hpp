#pragma once
// BSplineSurface: a tensor-product, non-rational B-spline over the unit square [0, 1]² with clamped
// uniform knots. It holds no control values: callers pass one scalar per control point to each
// evaluation. Controls are numbered u-major, control (i, j) at k = i·n_v + j.
//
//   S(u, v) = Σ_i Σ_j N_{i,p_u}(u) N_{j,p_v}(v) c_{i·n_v + j}
//
// It also smooths a control-net field with the Sobolev (H1-type) filter s = (I + ℓ² L)⁻¹ g, L the graph
// Laplacian of the control grid with natural (unpinned) ends, so constants pass unchanged.
#include <vector>

namespace ostrel::Numerics::Optimization {

class BSplineSurface {
public:
    /// Refuses negative degrees and fewer than degree + 1 controls in a direction.
    BSplineSurface(int n_u, int n_v, int degree_u, int degree_v);

    /// Clamped uniform knots for n controls of degree p: p + 1 zeros, interior j/(n − p), p + 1 ones.
    static std::vector<double> openUniformKnots(int n, int p);
    /// N_{i,p}(x) over the knots t by the Cox-de Boor recursion; the last non-empty span is closed at the
    /// right end so that the basis sums to 1 on [0, 1]. Refuses i, p outside the knot vector.
    static double coxDeBoor(int i, int p, double x, const std::vector<double>& t);

    /// N_{i,p_u}(u) with u clamped to [0, 1]; i must lie in 0 … n_u − 1.
    double basisU(int i, double u) const;
    double basisV(int j, double v) const;
    double basis(int i, int j, double u, double v) const;
    /// The n_u·n_v tensor-product basis values at (u, v), u-major.
    void sampleJacobianRow(double u, double v, std::vector<double>& row) const;
    double evaluate(double u, double v, const std::vector<double>& control_points) const;
    /// (I + ℓ² L)⁻¹ g over the control grid (dense LU; small nets only).
    std::vector<double> sobolevSmooth(const std::vector<double>& g, double length) const;

    int numControlPoints() const { return n_u_ * n_v_; }
    int numControlPointsU() const { return n_u_; }
    int numControlPointsV() const { return n_v_; }
    int degreeU() const { return degree_u_; }
    int degreeV() const { return degree_v_; }
    const std::vector<double>& knotsU() const { return knots_u_; }
    const std::vector<double>& knotsV() const { return knots_v_; }

private:
    std::vector<double> basisValuesU(double u) const;
    std::vector<double> basisValuesV(double v) const;

    int n_u_, n_v_;
    int degree_u_, degree_v_;
    std::vector<double> knots_u_;
    std::vector<double> knots_v_;
};

} // namespace ostrel::Numerics::Optimization
