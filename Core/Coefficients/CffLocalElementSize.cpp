/*
 * Measures a cell through the singular values of its Jacobian at the cell centre, so every point
 * of one element yields the same size, and hands out engines that carry the chosen metric.
 */
#include "Core/Coefficients/CffLocalElementSize.hpp"

#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/geom.hpp"
#include "Fem/linalg/densemat.hpp"

#include <algorithm>
#include <limits>

double CffLocalElementSize::CffEngine::evaluate(fem::ElementTransformation& T,
                                                fem::IntegrationPoint const& ip) const {
    int const geometry = T.GetGeometryType();
    fem::IntegrationPoint const& centre = fem::Geometries.GetCenter(geometry);
    T.SetIntPoint(&centre);
    fem::DenseMatrix J;
    // The reference simplices are right-angled; their perfect shapes are equilateral.
    fem::Geometries.JacToPerfJac(geometry, T.Jacobian(), J);
    // J is a separate matrix, so the caller's point can be put back before the singular values are
    // taken.
    T.SetIntPoint(&ip);
    fem::Vector values;
    J.SingularValues(values);
    if (values.Size() == 0) return 0.0;
    if (metric == CellSizeMetric::SmallestSingularValue) {
        double smallest = std::numeric_limits<double>::infinity();
        for (int k = 0; k < values.Size(); ++k)
            smallest = std::min(smallest, values(k));
        return smallest;
    }
    // Singular values 2 and 2 give 1 / (0.5 + 0.5) = 1, where the smallest-value metric gives 2.
    double sum = 0.0;
    for (int k = 0; k < values.Size(); ++k)
        sum += 1.0 / values(k);
    return 1.0 / sum;
}

std::shared_ptr<fem::Coefficient const> CffLocalElementSize::getEngine() const {
    return std::make_shared<CffEngine const>(metric, 0.0);
}
