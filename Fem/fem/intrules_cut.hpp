// Cut-cell integration rules: rules for the part {φ > 0} of an element and for the zero level set
// {φ = 0}, φ a level-set coefficient interpolated element by element into the positive (Bernstein)
// basis of order ls_order.
#pragma once

#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/linalg/vector.hpp"

#include <vector>

namespace fem {

class CutIntegrationRules {
public:
    virtual ~CutIntegrationRules() = default;
    /// Fills result with a rule for {x in the element of Tr : φ(x) > 0}, in reference coordinates
    /// with reference-measure weights (integrators multiply by Tr.Weight() as usual).
    virtual void GetVolumeIntegrationRule(ElementTransformation& Tr, IntegrationRule& result,
                                          const Vector* sw = nullptr) = 0;
    /// Fills result with a rule for the zero level set {φ = 0} inside the element of Tr: reference
    /// points on the interpolated level set, weights in the reference surface measure.
    virtual void GetSurfaceIntegrationRule(ElementTransformation& Tr, IntegrationRule& result) = 0;
    /// The physical surface weights of a rule from GetSurfaceIntegrationRule on the same element:
    /// Σ weights(i)·f(x_i) approximates ∫ f dS over the physical level set.
    virtual void GetSurfaceWeights(ElementTransformation& Tr, const IntegrationRule& sir,
                                   Vector& weights) = 0;

    int GetOrder() const { return Order; }
    int GetLSOrder() const { return lsOrder; }
    void SetOrder(int order);
    void SetLevelSetCoefficient(Coefficient& lvlset) { LvlSet = &lvlset; }
    void SetLevelSetPolynomialOrder(int lsO);

protected:
    CutIntegrationRules(int order, Coefficient& lvlset, int lsO);
    int Order;
    Coefficient* LvlSet; // not owned
    int lsOrder;
};

/// The cut-cell rule generator. φ is interpolated at equispaced points of the element into the
/// tensor Bernstein basis of order ls_order. Where all Bernstein coefficients are positive the
/// element gets the standard rule of the order, where all are negative an empty rule. Otherwise the
/// rule comes from recursive height-direction reduction: a direction in which φ is monotone is
/// eliminated, the restrictions to the two opposite faces become the level sets of the
/// lower-dimensional base problem, 1-D roots along lines split the intervals, and each sub-interval
/// gets the Gauss–Legendre rule of the order. Boxes without a usable direction (one in which the
/// height function stays far from steep, judged from the number of Gauss points) are split in two
/// along every axis, a bounded number of times; below that a degenerate zero set (e.g. tangent to a
/// box face) gets an unsplit tensor rule. The rules are not exact for polynomials over curved
/// regions; they converge fast, and the splitting aims at about 1e-10 relative accuracy for rules of
/// order ≥ 6 on level sets the interpolation represents exactly. Rules of lower order (those of
/// low-order elements) split a box only where no direction is strictly monotone: a few dozen points
/// per cut element, with an error that falls at the Gauss rate (h^{2q}, q points per interval) as the
/// mesh is refined. The base problems get one order more than the lines above them, so a box cut by a
/// plane (ls_order 1) is integrated exactly to the order. Segments, squares and cubes are
/// supported; other geometries are refused.
///
/// The optional `sw` argument of GetVolumeIntegrationRule is accepted for interface compatibility
/// and not read. A call keeps per-element scratch: one object per thread.
class LevelSetIntegrationRules : public CutIntegrationRules {
public:
    LevelSetIntegrationRules(int order, Coefficient& lvlset, int lsO);
    void GetVolumeIntegrationRule(ElementTransformation& Tr, IntegrationRule& result,
                                  const Vector* sw = nullptr) override;
    void GetSurfaceIntegrationRule(ElementTransformation& Tr, IntegrationRule& result) override;
    void GetSurfaceWeights(ElementTransformation& Tr, const IntegrationRule& sir, Vector& weights) override;

private:
    // Interpolates φ on the element of Tr into coeffs_ (tensor Bernstein, x fastest); returns the dim.
    int Interpolate(ElementTransformation& Tr);

    std::vector<double> coeffs_; // per-element scratch
    std::vector<double> values_;
    std::vector<double> binv_; // inverse 1-D collocation matrix of order binvOrder_
    int binvOrder_ = 0;
};

} // namespace fem
