#pragma once
// The interface of the time-harmonic magnetic model's materials. A material covers a volume region and
// answers for it: the real 3×3 reluctivity ν (m/H) and conductivity σ (S/m) as new engines per call,
// whether eddy currents are computed in it, and whether its reluctivity follows the solution (the model
// then keeps explicit zeros in its matrices). It adds its terms to the model's complex weak-form manager
// (registerWeakForms; staticOnly leaves the eddy-current term out).
#include "Base/Traits/MaterialTraits.hpp"
#include "Core/Serialization/SerializationTrait.hpp"

#include <memory>

class WeakFormManagerComplex;
namespace fem {
class MatrixCoefficient;
}

namespace ostrel::Electromagnetics::TimeHarmonicMagnetic {

class TimeHarmonicMagneticModel;

class TimeHarmonicMagneticMaterialTrait : public MaterialTrait, public SerializationTrait {
public:
    ~TimeHarmonicMagneticMaterialTrait() override = default;
    virtual void registerWeakForms(TimeHarmonicMagneticModel const& model, WeakFormManagerComplex& manager,
                                   bool staticOnly) const = 0;
    virtual std::shared_ptr<fem::MatrixCoefficient const> getReluctivity() const = 0;
    virtual std::shared_ptr<fem::MatrixCoefficient const> getConductivity() const = 0;
    virtual bool hasEddyCurrents() const = 0;
    virtual bool hasFieldDependentReluctivity() const { return false; }
};

} // namespace ostrel::Electromagnetics::TimeHarmonicMagnetic
