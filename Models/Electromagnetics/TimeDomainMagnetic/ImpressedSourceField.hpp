#pragma once
// The impressed source field T0 of one coil source in the T-Ω formulation: an H(curl) field whose curl is
// the coil's current density j0 in the coil, found from
//     ∫ curl T0 · curl v + ∫ g T0 · v = ∫_coil j0 · curl v
// with a weak gauge g (1e-6, 1 in ferromagnetic regions).
//
// Without ferromagnetic regions (limited support) T0 lives in the lowest-order edge space and is held at
// zero everywhere except on the coil's cells and on the edges of a cut of the region outside the coil
// (a first-cohomology generator); with ferromagnetic regions (global support) it lives in the space of the
// model's order on the whole mesh.
//
// T0 is linear in j0: the cut, the operator and its auxiliary-space preconditioner are kept per mesh, and
// `solve` finds T0 for the source's present value (a time-dependent source is followed at every step). The
// previous step's T0 is kept beside it. Coefficients handed out share the grid functions they read, so
// they stay valid however often the field is rebuilt.
#include "Core/Mesh/Marker.hpp"

#include <memory>
#include <set>
#include <string>

class FeSpaceHCurl;
class WeakFormManager;
namespace fem {
class GridFunction;
class HypreParMatrix;
class Mesh;
class Solver;
class VectorCoefficient;
template <class T>
class Array;
} // namespace fem

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

class ImpressedSourceField {
public:
    /// `name` names the source in messages.
    ImpressedSourceField(fem::Mesh& mesh, int order, Marker marker,
                         std::shared_ptr<fem::VectorCoefficient const> currentDensity,
                         std::set<int> ferromagneticAttributes, std::string name = {});
    ~ImpressedSourceField();
    ImpressedSourceField(ImpressedSourceField const&) = delete;
    ImpressedSourceField& operator=(ImpressedSourceField const&) = delete;

    /// Forms the cut, the essential dofs and the operator on the present mesh, then solves.
    void build();
    /// As build (the name of the original design; it also does the global-support case).
    void buildFromLimitedSupport();
    /// T0 for the source's present value; builds first when nothing is built for the present mesh. Throws
    /// naming the source and the reached relative residual when the solve does not converge (a NaN in the
    /// source included).
    void solve();
    /// T0 becomes the previous step's T0.
    void storePrevious();
    /// The field of a winding whose current is found with the field (its circuit): the current density is
    /// then the one of one ampere, `solve` finds the field per ampere h, and T0 = I h for the current set
    /// here (exactly, so that the field and the circuit see one current).
    void setCurrent(double current);
    bool isPerAmpere() const { return unitField != nullptr; }
    /// h, the field per ampere of a winding with a circuit (shares the grid function); null otherwise.
    std::shared_ptr<fem::VectorCoefficient const> getUnitCoefficient() const;
    std::shared_ptr<fem::GridFunction> const& getUnitField() const { return unitField; }
    /// The mesh changed: the cut and the operator are formed again at the next solve; T0 and its previous
    /// value are carried to the new mesh (interpolated on refinement and rebalancing, zero otherwise).
    void meshChanged(bool interpolate);

    /// T0 (shares the grid function).
    std::shared_ptr<fem::VectorCoefficient const> getCoefficient() const;
    /// The previous step's T0 (shares the grid function).
    std::shared_ptr<fem::VectorCoefficient const> getPreviousCoefficient() const;

    std::string const& getName() const { return name; }
    Marker const& getMarker() const { return marker; }
    std::shared_ptr<fem::VectorCoefficient const> const& getCurrentDensity() const { return currentDensity; }
    std::shared_ptr<FeSpaceHCurl> const& getSpace() const { return space; }
    std::shared_ptr<fem::GridFunction> const& getSourceField() const { return sourceField; }
    std::shared_ptr<fem::GridFunction> const& getPreviousSourceField() const { return previousField; }
    /// The essential dofs of the present operator (held at zero).
    fem::Array<int> const& getEssentialDofs() const;
    /// Limited support (a cut in the air) needs a closed coil; an open one, whose current enters and leaves
    /// through the outer boundary, takes the global-support field.
    bool isLimitedSupport() const { return ferromagneticAttributes.empty() && !open; }
    /// The number of edges of the cut (0 with global support).
    int getCutEdgeCount() const { return cutEdges; }

private:
    void form();
    void solveFormed();

    Marker marker;
    std::shared_ptr<fem::VectorCoefficient const> currentDensity;
    std::set<int> ferromagneticAttributes;
    int order = 1;
    std::string name;
    fem::Mesh* mesh = nullptr;
    std::shared_ptr<FeSpaceHCurl> space;
    std::shared_ptr<fem::GridFunction> sourceField;
    std::shared_ptr<fem::GridFunction> previousField;
    std::shared_ptr<fem::GridFunction> unitField;
    double current = 0.0;
    bool open = false;

    // What is kept per mesh.
    struct Formed;
    std::unique_ptr<Formed> formed;
    int cutEdges = 0;
};

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
