#pragma once
// A smooth coordinate across a region: the potential u that is 1 on given boundary faces, 0 on the
// cells of a given zero volume, harmonic (Δu = 0) inside the region and pinned to 0 outside it,
// together with its continuous gradient and the unit normal ∇u/|∇u| (the zero vector where the
// gradient vanishes). Used as the conformal coordinate of absorbing layers.
#include "Core/Weakforms/GfVariable.hpp"

#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/mesh/mesh.hpp"

#include <memory>
#include <string>
#include <vector>

class FeSpaceHOne;
class Marker;

namespace ostrel {

class SmoothHatFunction {
public:
    /// The potential's grid function (the solution variable of the potential solve).
    class GfPotential : public GfVariable {
    public:
        using GfVariable::GfVariable;
    };

    /// Solves the potential on `region` (volume marker) with 0 on the cells of `zero_volume`
    /// (volume marker) and 1 on the listed boundary elements (boundary-element numbers), in H1 of
    /// `order`, and projects its gradient. Throws when the solved potential leaves [0, 1] by more
    /// than the solver's tolerance allows; `name` names the solve and the failure.
    SmoothHatFunction(fem::Mesh& mesh, Marker const& region, Marker const& zero_volume,
                      std::vector<int> const& boundary_elements, std::string const& name, int order);
    ~SmoothHatFunction();
    SmoothHatFunction(SmoothHatFunction const&) = delete;
    SmoothHatFunction& operator=(SmoothHatFunction const&) = delete;

    fem::GridFunction& getPotential() const;
    fem::GridFunction& getGradient() const;
    /// New coefficients over this object's fields; they must not outlive it.
    std::shared_ptr<fem::Coefficient> getPotentialCoefficient() const;
    std::shared_ptr<fem::VectorCoefficient> getNormalCoefficient() const;

    /// Accepts a potential range [minimum, maximum] within [−1e-6, 1.000001]; otherwise (NaN
    /// included) throws ApplicationException "SmoothHatFunction '<name>': the potential lies in
    /// [<min>, <max>], outside [0, 1] - the potential solve failed.".
    static void checkPotentialRange(std::string const& name, double minimum, double maximum);

private:
    std::unique_ptr<FeSpaceHOne> scalarSpace;
    std::unique_ptr<GfPotential> potential;
    std::unique_ptr<FeSpaceHOne> vectorSpace;
    std::unique_ptr<fem::GridFunction> gradient;
};

} // namespace ostrel
