// One-dimensional point sets and bases on [0, 1], the building blocks of every finite element:
// Gauss-Legendre ("open") and Gauss-Lobatto ("closed") points, Lagrange bases at given points,
// Bernstein (positive) bases, and shifted Legendre polynomials used as well-conditioned spanning sets.
#pragma once

#include "Fem/fem/quadrature1d.hpp"
#include "Fem/linalg/vector.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace fem {

/// Basis types of finite elements (the codes are stored in files and collection names).
class BasisType {
public:
    enum { Invalid = -1, GaussLegendre = 0, GaussLobatto = 1, Positive = 2, NumBasisTypes = 3 };
    /// Throws unless b is one of the supported codes.
    static int Check(int b);
    /// Throws unless b is a nodal (non-positive) basis type.
    static int CheckNodal(int b);
    /// The 1-D point set a nodal basis of this type interpolates at.
    static int GetQuadrature1D(int b);
    static bool IsClosedType(int b) { return b == GaussLobatto || b == Positive; }
    static bool IsOpenType(int b) { return b == GaussLegendre; }
    static const char* Name(int b);
    /// Character code used in collection names: 'G' Gauss-Legendre, 'g' Gauss-Lobatto, 'P' positive.
    static char GetChar(int b);
    static int GetType(char c);
};

/// Cached 1-D point sets and bases; safe to use from several threads.
class Poly_1D {
public:
    /// A basis of the polynomials of degree p on [0, 1]: Lagrange at p+1 given points, or Bernstein.
    class Basis {
    public:
        enum EvalType { Barycentric = 0, Positive = 1 };
        Basis(int p, const double* nodes, EvalType etype = Barycentric);
        int GetOrder() const { return p_; }
        void Eval(double x, Vector& u) const;
        void Eval(double x, Vector& u, Vector& d) const;
        /// Raw form: u[0..p] and, when d is not null, d[0..p].
        void Eval(double x, double* u, double* d) const;
        bool IsPositive() const { return etype_ == Positive; }
        const double* GetNodes() const { return x_.data(); }

    private:
        int p_;
        EvalType etype_;
        std::vector<double> x_;     // interpolation points (Lagrange only)
        std::vector<double> scale_; // 1 / prod_{j != i} (x_i - x_j)
    };

    /// The p+1 points of the given basis type (Positive uses equally spaced points).
    const double* GetPoints(int p, int btype);
    const double* OpenPoints(int p, int btype = BasisType::GaussLegendre) { return GetPoints(p, btype); }
    const double* ClosedPoints(int p, int btype = BasisType::GaussLobatto) { return GetPoints(p, btype); }
    /// Lagrange basis at GetPoints(p, btype), or the Bernstein basis for BasisType::Positive.
    const Basis& GetBasis(int p, int btype);

    /// Shifted Legendre polynomials P_k(2x - 1), k = 0..p, and their derivatives (d may be null).
    static void CalcLegendre(int p, double x, double* u, double* d);
    /// Bernstein polynomials C(p, k) x^k (1 - x)^(p - k), k = 0..p, and derivatives (d may be null).
    static void CalcBernstein(int p, double x, double* u, double* d);
    static double Binom(int n, int k);

private:
    std::mutex mutex_;
    std::map<std::pair<int, int>, std::unique_ptr<std::vector<double>>> points_;
    std::map<std::pair<int, int>, std::unique_ptr<Basis>> bases_;
};

/// The process-wide cache of 1-D points and bases.
extern Poly_1D poly1d;

} // namespace fem
