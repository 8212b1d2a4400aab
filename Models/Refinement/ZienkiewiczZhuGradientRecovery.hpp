#pragma once
// Element-wise error indicator of the Zienkiewicz–Zhu kind by gradient recovery: the computed flux f
// (a gradient or flux coefficient) is projected onto a Raviart–Thomas space one order below the
// solution's, giving the smoothed flux r, and each cell's indicator is
//     η_K = ∫_K |r − f| / w,
// w a scalar weight (a material coefficient, say). The total error is (Σ η_K²)^½. For 3-D meshes.
#include "Fem/fem/estimators.hpp"

namespace fem {
class Coefficient;
class VectorCoefficient;
} // namespace fem

class ZienkiewiczZhuGradientRecovery : public fem::ErrorEstimator {
public:
    /// Keeps references: the caller keeps the space and both coefficients alive while it is used.
    ZienkiewiczZhuGradientRecovery(fem::FiniteElementSpace const& space, fem::VectorCoefficient const& flux,
                                   fem::Coefficient const& weight);
    ~ZienkiewiczZhuGradientRecovery() override;

    /// The Euclidean norm of the current indicators (0 before the first computation); no computation.
    double GetTotalError() const override;
    /// Recomputes every indicator and returns them.
    const fem::Vector& GetLocalErrors() override;
    /// Sets every indicator to 0; the vector keeps its size.
    void Reset() override { localErrors = 0.0; }

    /// Fills `errors` with one indicator per cell of the space's mesh. Throws std::invalid_argument
    /// for a mesh that is not three-dimensional.
    static void updateErrorEstimator(fem::FiniteElementSpace const& space, fem::VectorCoefficient const& flux,
                                     fem::Coefficient const& weight, fem::Vector& errors);

private:
    fem::Vector localErrors;
    fem::FiniteElementSpace const& space;
    fem::VectorCoefficient const& flux;
    fem::Coefficient const& weight;
};
