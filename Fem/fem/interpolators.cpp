// Discrete interpolators: thin wrappers over the element projections.
#include "Fem/fem/interpolators.hpp"

namespace fem {

// Builds local interpolation matrices by delegating to a projection method of the range element,
// with the domain element passed as its argument. The receiver is thus the second parameter of
// each method, and swapping the two would project in the wrong direction. No state is kept between
// calls, and elmat is filled entirely by the projection.
void GradientInterpolator::AssembleElementMatrix2(const FiniteElement& h1_fe, const FiniteElement& nd_fe,
                                                  ElementTransformation& Trans, DenseMatrix& elmat) {
    nd_fe.ProjectGrad(h1_fe, Trans, elmat);
}

void CurlInterpolator::AssembleElementMatrix2(const FiniteElement& nd_fe, const FiniteElement& range_fe,
                                              ElementTransformation& Trans, DenseMatrix& elmat) {
    range_fe.ProjectCurl(nd_fe, Trans, elmat);
}

void DivergenceInterpolator::AssembleElementMatrix2(const FiniteElement& rt_fe, const FiniteElement& l2_fe,
                                                    ElementTransformation& Trans, DenseMatrix& elmat) {
    l2_fe.ProjectDiv(rt_fe, Trans, elmat);
}

void IdentityInterpolator::AssembleElementMatrix2(const FiniteElement& dom_fe, const FiniteElement& ran_fe,
                                                  ElementTransformation& Trans, DenseMatrix& elmat) {
    ran_fe.Project(dom_fe, Trans, elmat);
}

} // namespace fem
