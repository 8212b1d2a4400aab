/*
 * Wraps 3×3 material tensors in coefficients that average, scale or zero them at a quadrature
 * point. Each constructor shares ownership of its source and passes it to require_reentrant,
 * because evaluate casts away const to call the source's Eval. The matrix engines write straight
 * into the caller's K.
 */
#include "Models/Electromagnetics/TimeHarmonicMagnetic/fields/MaterialEngines.hpp"
#include "Core/Mesh/VolumeSide.hpp"

#include "Core/Weakforms/MeshField.hpp"
#include "Models/Electromagnetics/Common/VarEddyCurrentSuppression.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"

#include <cstdint>

namespace ostrel::Electromagnetics::TimeHarmonicMagnetic {

namespace {
template <class C>
C& evaluable(C const& c) {
    return const_cast<C&>(c); // engines evaluate reentrantly
}
} // namespace

ScalarDiagonalAverage::ScalarDiagonalAverage(std::shared_ptr<fem::MatrixCoefficient const> matrix,
                                             double factor)
    : matrix(std::move(matrix)), factor(factor) {
    // The member is meant here, hence this->: the parameter of the same name was moved from and is
    // null by now.
    ostrel::require_reentrant(*this->matrix, "CffComposite");
}

double ScalarDiagonalAverage::evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
    fem::DenseMatrix m(3);
    evaluable(*matrix).Eval(m, T, ip);
    return (factor * 0.3333333333333333) * (m(0, 0) + m(1, 1) + m(2, 2));
}

int eddy_current_flag(fem::GridFunction const& values, int element) {
    // An index outside the field reads as 0, so such an element keeps its conductivity.
    if (element < 0 || element >= values.Size()) return 0;
    // Truncation comes before the mask: 1.9 gives 1, 257.0 gives 257 & 0xff = 1, and -1.0 gives
    // 255.
    return static_cast<int>(static_cast<std::uint8_t>(static_cast<long long>(values(element)) & 0xff));
}

CffEddyConductivityMatrix::CffEddyConductivityMatrix(
    std::shared_ptr<fem::MatrixCoefficient const> conductivity,
    std::shared_ptr<fem::GridFunction const> flags)
    : MatrixEngine(3), conductivity(std::move(conductivity)), flags(std::move(flags)) {
    ostrel::require_reentrant(*this->conductivity, "CffEddyConductivityMatrix");
}

void CffEddyConductivityMatrix::evaluate(fem::DenseMatrix& K, fem::ElementTransformation& T,
                                         fem::IntegrationPoint const& ip) const {
    // Null flags suppress nothing, and only the value 1 does: an element flagged 2 still gets the
    // full tensor.
    if (flags && eddy_current_flag(*flags, ostrel::volumeElement(T)) == 1) {
        K = 0.0;
        return;
    }
    evaluable(*conductivity).Eval(K, T, ip);
}

CffMatrixScalarMultiply::CffMatrixScalarMultiply(std::shared_ptr<fem::MatrixCoefficient const> matrix,
                                                 double factor)
    : MatrixEngine(3), matrix(std::move(matrix)), factor(factor) {
    ostrel::require_reentrant(*this->matrix, "CffMatrixScalarMultiply");
}

void CffMatrixScalarMultiply::evaluate(fem::DenseMatrix& K, fem::ElementTransformation& T,
                                       fem::IntegrationPoint const& ip) const {
    evaluable(*matrix).Eval(K, T, ip);
    // Scales in place, so no second matrix is needed per point.
    K *= factor;
}

std::shared_ptr<fem::GridFunction const>
eddyCurrentSuppressionValues(TimeHarmonicMagneticModel const& model) {
    auto field = MeshFieldManager::get<Common::VarEddyCurrentSuppression>(model.getMesh());
    return field.gridFunction;
}

} // namespace ostrel::Electromagnetics::TimeHarmonicMagnetic
