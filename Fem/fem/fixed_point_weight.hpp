// The Jacobian weight and the image of element maps of one geometry and order at one fixed reference
// point.
#pragma once

#include "Fem/fem/geom.hpp"
#include "Fem/fem/geom_basis.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/linalg/densemat.hpp"

#include <cstddef>
#include <vector>

namespace fem {

/// Computes the weight as IsoparametricTransformation computes it (the same basis derivatives, the same
/// sums in the same order, the same determinant), without evaluating the basis again for every element:
/// for scans over many elements of one kind at the same points.
class FixedPointWeight {
public:
    FixedPointWeight(Geometry::Type g, int order, const IntegrationPoint& ip)
        : dim_(Geometry::Dimension[g]), n_(GeometryBasis::NumNodes(g, order)),
          shape_(static_cast<std::size_t>(n_)), dshape_(static_cast<std::size_t>(n_) * 3) {
        const double xi[3] = {ip.x, ip.y, ip.z};
        GeometryBasis::Eval(g, order, xi, shape_.data(), dshape_.data());
    }

    /// The weight of the map whose nodes are the columns of pm; J is scratch space.
    double operator()(const DenseMatrix& pm, DenseMatrix& J) const {
        const int sd = pm.Height();
        J.SetSize(sd, dim_);
        for (int c = 0; c < sd; ++c)
            for (int d = 0; d < dim_; ++d) {
                double s = 0.0;
                for (int k = 0; k < n_; ++k)
                    s += pm(c, k) * dshape_[k + static_cast<std::size_t>(n_) * d];
                J(c, d) = s;
            }
        return J.Width() == 0 ? 1.0 : J.Weight();
    }

    /// The image of the point under the map whose nodes are the columns of pm (pm.Height() values),
    /// summed as IsoparametricTransformation::Transform sums it.
    void Point(const DenseMatrix& pm, double* x) const {
        for (int c = 0; c < pm.Height(); ++c) {
            double s = 0.0;
            for (int k = 0; k < n_; ++k)
                s += pm(c, k) * shape_[k];
            x[c] = s;
        }
    }

private:
    int dim_, n_;
    std::vector<double> shape_, dshape_;
};

} // namespace fem
