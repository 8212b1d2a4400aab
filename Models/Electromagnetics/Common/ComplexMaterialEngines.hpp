#pragma once
// The material tensors of the frequency-domain electromagnetic models at a point: one engine per property
// (reluctivity, permittivity, conductivity) over a model's materials, choosing at every point the tensor
// of the material that lists the attribute of the volume element there. On a boundary element that is
// the attribute of the adjacent volume element, so boundary terms see the medium they close.
//
// A model passes itself and the material getter; it offers getMaterials() and getMarker() as
// CffMaterialEngine expects. Attributes no material lists, and those outside the table, give the first
// material's tensor; a model without materials is refused.
#include "Core/Coefficients/CffMaterialEngine.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Models/Electromagnetics/Common/BoundaryElements.hpp"

namespace ostrel::Electromagnetics::Common {

template <class Property>
class CffVolumeMaterialTensor : public CffMaterialEngineBase<CffEngineValueType::Matrix>,
                                public ostrel::MatrixEngine<CffVolumeMaterialTensor<Property>> {
public:
    /// getter: a const member function of the model's material trait returning the property's engine.
    template <class Model, class Getter>
    CffVolumeMaterialTensor(Model const& model, Getter getter)
        : ostrel::MatrixEngine<CffVolumeMaterialTensor<Property>>(3) {
        this->initialize_impl(
            model, [&](auto const& material) { return (material.*getter)(); }, false);
    }

    void evaluate(fem::DenseMatrix& K, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        this->engineAt(T).Eval(K, T, ip);
    }
};

struct CffComplexMagneticReluctivity {
    using CffEngine = CffVolumeMaterialTensor<CffComplexMagneticReluctivity>;
};
struct CffComplexElectricPermittivity {
    using CffEngine = CffVolumeMaterialTensor<CffComplexElectricPermittivity>;
};
struct CffComplexElectricConductivity {
    using CffEngine = CffVolumeMaterialTensor<CffComplexElectricConductivity>;
};

} // namespace ostrel::Electromagnetics::Common
