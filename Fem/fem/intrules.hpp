// Integration points and rules on reference elements. A rule is an array of points with weights;
// tensor rules list their points lexicographically, x fastest.
#pragma once

#include "Fem/general/array.hpp"

#include <mutex>

namespace fem {

/// A point of a reference element with its quadrature weight; the default is the origin with weight 0.
class IntegrationPoint {
public:
    double x = 0.0, y = 0.0, z = 0.0, weight = 0.0;
    int index = 0;

    void Init(int const i) {
        x = y = z = weight = 0.0;
        index = i;
    }
    void Set(const double* p, const int dim) {
        x = p[0];
        if (dim > 1) {
            y = p[1];
            if (dim > 2) z = p[2];
        }
    }
    void Get(double* p, const int dim) const {
        p[0] = x;
        if (dim > 1) {
            p[1] = y;
            if (dim > 2) p[2] = z;
        }
    }
    void Set(const double x1, const double x2, const double x3, const double w) {
        x = x1;
        y = x2;
        z = x3;
        weight = w;
    }
    void Set3w(const double* p) {
        x = p[0];
        y = p[1];
        z = p[2];
        weight = p[3];
    }
    void Set3(const double x1, const double x2, const double x3) {
        x = x1;
        y = x2;
        z = x3;
    }
    void Set3(const double* p) { Set3(p[0], p[1], p[2]); }
    void Set2w(const double x1, const double x2, const double w) {
        x = x1;
        y = x2;
        weight = w;
    }
    void Set2w(const double* p) { Set2w(p[0], p[1], p[2]); }
    void Set2(const double x1, const double x2) {
        x = x1;
        y = x2;
    }
    void Set2(const double* p) { Set2(p[0], p[1]); }
    void Set1w(const double x1, const double w) {
        x = x1;
        weight = w;
    }
    void Set1w(const double* p) { Set1w(p[0], p[1]); }
};

/// An array of integration points. Callers may fill a rule themselves; an empty rule contributes nothing.
class IntegrationRule : public Array<IntegrationPoint> {
public:
    IntegrationRule() = default;
    /// np points at the origin with weight 0, indexed 0 .. np-1.
    explicit IntegrationRule(int np) : Array<IntegrationPoint>(np) {
        for (int i = 0; i < np; i++)
            (*this)[i].index = i;
    }
    IntegrationRule(const IntegrationRule& other) : Array<IntegrationPoint>(other), order_(other.order_) {}
    IntegrationRule& operator=(const IntegrationRule& other) {
        Array<IntegrationPoint>::operator=(other);
        order_ = other.order_;
        weights_.DeleteAll();
        return *this;
    }

    int GetNPoints() const { return Size(); }
    IntegrationPoint& IntPoint(int i) { return (*this)[i]; }
    const IntegrationPoint& IntPoint(int i) const { return (*this)[i]; }
    /// The polynomial degree the rule integrates exactly.
    int GetOrder() const { return order_; }
    void SetOrder(const int order) { order_ = order; }
    /// The weights of the points, in point order (built on first use, thread-safe).
    const Array<double>& GetWeights() const {
        std::lock_guard<std::mutex> lock(weights_mutex_);
        weights_.SetSize(GetNPoints());
        for (int i = 0; i < GetNPoints(); i++)
            weights_[i] = (*this)[i].weight;
        return weights_;
    }

private:
    int order_ = 0;
    mutable Array<double> weights_;
    mutable std::mutex weights_mutex_;
};

/// Tables of integration rules per geometry and order, created on first request. `Get` may be called
/// from many threads at once: a rule is built under a lock, published atomically and never moved, so
/// later lookups take no lock and references stay valid for the table's life.
///
/// Segment, square and cube rules are tensor rules with ⌊k/2⌋+1 Gauss–Legendre points per direction
/// (⌊k/2⌋+2 Gauss–Lobatto points for a Lobatto table). Triangle and tetrahedron rules are symmetric up
/// to order 2 and collapsed Gauss–Jacobi rules above; prisms are triangle × segment. All weights are
/// positive and all points interior (Lobatto tables excepted).
class IntegrationRules {
public:
    explicit IntegrationRules(int refined = 0, int type = 0 /* Quadrature1D::GaussLegendre */);
    ~IntegrationRules();
    IntegrationRules(const IntegrationRules&) = delete;
    IntegrationRules& operator=(const IntegrationRules&) = delete;

    /// A rule of geometry g exact to degree max(order, 0).
    const IntegrationRule& Get(int g, int order);
    int GetQuadratureType() const { return quad_type_; }

private:
    static constexpr int NumChunks = 31;
    struct Slots; // per geometry: chunks of atomically published rules
    IntegrationRule* Build(int g, int order) const;

    int quad_type_;
    Slots* slots_;
};

/// The global Gauss–Legendre table.
extern IntegrationRules IntRules;

} // namespace fem
