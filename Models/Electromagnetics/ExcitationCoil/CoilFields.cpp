/*
 * Turns the coil model's mesh fields, coil specifications and excitations into coefficients that
 * can be evaluated at a point: unit and impressed current densities, fill ratios, Joule heat and
 * plotting quantities. Potential gradients are scaled by cell values into unit densities, the
 * density engine of a coil multiplies these by a current or voltage, and the heat engines take its
 * result. Engines that accept boundary elements first let CoilCellBehind move the point into an
 * adjacent volume cell and then evaluate themselves there. The registration function at the end
 * publishes the quantities by name, with engines built on request.
 */
#include "Models/Electromagnetics/ExcitationCoil/CoilFields.hpp"
#include "Core/Mesh/VolumeSide.hpp"

#include "Base/Types/FixedMatrix.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Models/Electromagnetics/Common/BoundaryElements.hpp"
#include "Models/Electromagnetics/Common/VarEddyCurrentSuppression.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilExcitation.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilReports.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilDescription.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilType.hpp"
#include "Models/Electromagnetics/ExcitationCoil/ExcitationCoilModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/ElectricCurrentFields.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/TimeHarmonicMagneticMaterialTrait.hpp"
#include "Core/Coefficients/CffMaterialEngine.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation.hpp"

#include "Fem/fem/fespace.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

namespace ostrel::Electromagnetics::ExcitationCoil {

using TimeDomainMagnetic::TimeDomainMagneticModel;

namespace {
// The field is looked up by its type on the parallel mesh of the coil model, so that mesh must
// already exist.
template <class Field>
Field fieldOf(ExcitationCoilModel const& model) {
    return MeshFieldManager::get<Field>(model.getMesh().getParMesh());
}

std::shared_ptr<fem::MatrixCoefficient const> conductivityOf(TimeDomainMagneticModel const& magnetic) {
    return std::make_shared<TimeDomainMagnetic::CffElectricConductivity::CffEngine const>(magnetic);
}

// Computes out = K·in with the full 3x3 tensor. The vectors in and out must be distinct, because
// out(0) is written before the later rows read in(0).
void multiply(fem::MatrixCoefficient const& sigma, fem::ElementTransformation& T,
              fem::IntegrationPoint const& ip, fem::Vector const& in, fem::Vector& out) {
    fem::DenseMatrix K(3);
    const_cast<fem::MatrixCoefficient&>(sigma).Eval(K, T, ip);
    out.SetSize(3);
    for (int i = 0; i < 3; ++i)
        out(i) = K(i, 0) * in(0) + K(i, 1) * in(1) + K(i, 2) * in(2);
}
} // namespace

// ---- boundary elements -----------------------------------------------------------------------------------

CoilCellBehind::CoilCellBehind(ExcitationCoilModel const& model) : group(fieldOf<VarCoilGroup>(model)) {}

// Finds the volume cell that stands for a boundary element and the matching reference point in it.
// On an interior face with a coil on one side only, the coil's cell is wanted: group -1 in the
// first cell and 0 in the second selects the second. In other cases the cell given by
// adjacentElementPoint is used.
void CoilCellBehind::locate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip,
                            fem::IsoparametricTransformation& cell, fem::IntegrationPoint& point) const {
    // The element number indexes the mesh's boundary elements below, so a missing mesh or a number
    // out of range has to stop here.
    if (!T.mesh || T.ElementNo < 0 || T.ElementNo >= T.mesh->GetNBE())
        throw std::invalid_argument(
            fmt::format("ExcitationCoilModel: a coil field was evaluated on boundary element {} {}; the "
                        "element must belong to the mesh the field is evaluated on.",
                        T.ElementNo, T.mesh ? "outside its mesh" : "without a mesh"));
    fem::Mesh const& mesh = *T.mesh;
    int first = -1, second = -1;
    mesh.GetFaceElements(mesh.GetBdrElementFaceIndex(T.ElementNo), &first, &second);
    // The coil group field lives on the coil model's mesh: it decides the side only there.
    fem::GridFunction const& groups = *group.gridFunction;
    // Cell numbers of another mesh would index the group field wrongly, so the group test is
    // skipped unless both meshes are the same object.
    bool const sameMesh = groups.FESpace() && groups.FESpace()->GetMesh() == T.mesh;
    if (second >= 0 && sameMesh && group.at(first) < 0.0 && group.at(second) >= 0.0) {
        // The second cell of an interior face: the same physical point, found back in that cell.
        fem::Vector x;
        // The two cells of a face have different reference coordinates, so the point goes through
        // physical space and is inverted in the second cell.
        T.Transform(ip, x);
        mesh.GetElementTransformation(second, &cell);
        // Only an inversion that fails to reach an answer is rejected. The fallback below then
        // overwrites both cell and point.
        if (cell.TransformBack(x, point) != fem::InverseElementTransformation::Unknown) return;
    }
    int const element = Common::adjacentElementPoint(T, ip, point);
    mesh.GetElementTransformation(element, &cell);
}

// ---- engines of the coil potentials ---------------------------------------------------------------------

CffCoilConductivityEngine::CffCoilConductivityEngine(ExcitationCoilModel const& model)
    : conductivity(fieldOf<VarCoilConductivity>(model)), behind(model) {}

// When behind takes the point over, the callback re-enters this method with the volume cell and
// its point, and that value is returned. Otherwise T itself is the volume cell, whose number
// indexes a field with one value per cell. The engines below follow the same pattern.
double CffCoilConductivityEngine::evaluate(fem::ElementTransformation& T,
                                           fem::IntegrationPoint const& ip) const {
    double value = 0.0;
    if (behind(T, ip, [&](fem::ElementTransformation& C, fem::IntegrationPoint const& p) {
            value = evaluate(C, p);
        }))
        return value;
    return conductivity.at(T.ElementNo);
}

CffCoilPotentialFluxEngine::CffCoilPotentialFluxEngine(ExcitationCoilModel const& model)
    : VectorEngine(3), gradient(&model.getCoilPotentialVar().getGridFunction()),
      conductivity(fieldOf<VarCoilConductivity>(model)), behind(model) {}

// Gives minus the coil conductivity times the potential's gradient. With conductivity 2 and
// gradient (3, 0, 0) the flux is (-6, 0, 0).
void CffCoilPotentialFluxEngine::evaluate(fem::Vector& V, fem::ElementTransformation& T,
                                          fem::IntegrationPoint const& ip) const {
    if (behind(T, ip,
               [&](fem::ElementTransformation& C, fem::IntegrationPoint const& p) { evaluate(V, C, p); }))
        return;
    // The gradient is mapped with the Jacobian at the current point, so the transformation is
    // placed there first.
    T.SetIntPoint(&ip);
    gradient.Eval(V, T, ip);
    V *= -conductivity.at(T.ElementNo);
}

// Batch form for the points of one volume cell, three values per point. False means the gradient
// has no batch path here; the caller must then ignore the values and evaluate point by point.
bool CffCoilPotentialFluxEngine::evaluateAt(ElementPoints const& points, double* values) const {
    if (!gradient.evaluateAt(points, values)) return false;
    // The conductivity is constant in the cell, so one lookup serves all of its points.
    double const factor = -conductivity.at(points.element());
    for (int k = 0; k < 3 * points.size(); ++k)
        values[k] *= factor;
    return true;
}

CffCoilHatOneSidedEngine::CffCoilHatOneSidedEngine(ExcitationCoilModel const& model)
    : VectorEngine(3), gradient(&model.getCoilHatVar().getGridFunction()),
      cut(fieldOf<VarClosedCoilCutMarker>(model)), behind(model) {}

// Multiplies the hat function's gradient by the cell's cut marker. The marker is a factor and not
// just a flag: 1 passes the gradient unchanged and 0 removes it.
void CffCoilHatOneSidedEngine::evaluate(fem::Vector& V, fem::ElementTransformation& T,
                                        fem::IntegrationPoint const& ip) const {
    if (behind(T, ip,
               [&](fem::ElementTransformation& C, fem::IntegrationPoint const& p) { evaluate(V, C, p); }))
        return;
    double const c = cut.at(T.ElementNo);
    // Off the cut the result is known without a gradient evaluation; V still needs its size, since
    // the caller may pass an empty vector.
    if (c == 0.0) {
        V.SetSize(3);
        V = 0.0;
        return;
    }
    T.SetIntPoint(&ip);
    gradient.Eval(V, T, ip);
    V *= c;
}

bool CffCoilHatOneSidedEngine::evaluateAt(ElementPoints const& points, double* values) const {
    double const c = cut.at(points.element());
    // Tested before the gradient is asked, so a cell off the cut succeeds in batch form even where
    // the gradient would refuse.
    if (c == 0.0) {
        std::fill(values, values + 3 * points.size(), 0.0);
        return true;
    }
    if (!gradient.evaluateAt(points, values)) return false;
    for (int k = 0; k < 3 * points.size(); ++k)
        values[k] *= c;
    return true;
}

// The order is one below the highest element order because the density is built from gradients of
// the potentials.
CffCoilUnitCurrentDensityEngine::CffCoilUnitCurrentDensityEngine(ExcitationCoilModel const& model)
    : VectorEngine(3), flux(model), hat(model), turns(fieldOf<VarCoilNumberOfTurns>(model)),
      sign(fieldOf<VarCoilDirectionSign>(model)), order(model.getFeSpace().GetMaxElementOrder() - 1),
      behind(model) {}

// Adds the potential flux and the hat gradient, then scales by direction sign and number of turns.
// A flux of (2, 0, 0), a hat part of (1, 0, 0), sign -1 and 10 turns give (-30, 0, 0).
void CffCoilUnitCurrentDensityEngine::evaluate(fem::Vector& V, fem::ElementTransformation& T,
                                               fem::IntegrationPoint const& ip) const {
    if (behind(T, ip,
               [&](fem::ElementTransformation& C, fem::IntegrationPoint const& p) { evaluate(V, C, p); }))
        return;
    flux.evaluate(V, T, ip);
    // The vector h wraps this stack array, which avoids an allocation at every point; its size is
    // already 3, so the callee's SetSize(3) keeps the storage.
    double hat3[3] = {};
    fem::Vector h(hat3, 3);
    hat.evaluate(h, T, ip);
    V += h;
    V *= sign.at(T.ElementNo) * turns.at(T.ElementNo);
}

// The scratch buffer belongs to the thread and only grows, so it may hold old numbers past the
// current size; the loop stops at size.
bool CffCoilUnitCurrentDensityEngine::evaluateAt(ElementPoints const& points, double* values) const {
    thread_local std::vector<double> hatValues;
    std::size_t const size = 3 * static_cast<std::size_t>(points.size());
    if (hatValues.size() < size) hatValues.resize(size);
    // If the flux succeeds and the hat part refuses, values already holds the flux alone, so the
    // caller must discard it on false.
    if (!flux.evaluateAt(points, values) || !hat.evaluateAt(points, hatValues.data())) return false;
    double const factor = sign.at(points.element()) * turns.at(points.element());
    for (std::size_t k = 0; k < size; ++k)
        values[k] = (values[k] + hatValues[k]) * factor;
    return true;
}

CffCoilUnitPotentialCurrentEngine::CffCoilUnitPotentialCurrentEngine(ExcitationCoilModel const& model,
                                                                     TimeDomainMagneticModel const& magnetic)
    : CffCoilUnitPotentialCurrentEngine(model, conductivityOf(magnetic)) {}

CffCoilUnitPotentialCurrentEngine::CffCoilUnitPotentialCurrentEngine(
    ExcitationCoilModel const& model, std::shared_ptr<fem::MatrixCoefficient const> conductivity)
    : VectorEngine(3), gradient(&model.getUnitSourcePotential().getGridFunction()),
      conductivity(std::move(conductivity)), sign(fieldOf<VarCoilDirectionSign>(model)), behind(model) {
    // Checks the member, because the parameter of the same name was moved from in the initialiser
    // list.
    if (!this->conductivity)
        throw std::invalid_argument("CffCoilUnitPotentialCurrentEngine: the conductivity is null.");
}

// Current density per unit voltage: the conductivity tensor applied to the unit source potential's
// gradient, turned by the direction sign. The gradient goes into its own vector because multiply
// must not read and write the same one.
void CffCoilUnitPotentialCurrentEngine::evaluate(fem::Vector& V, fem::ElementTransformation& T,
                                                 fem::IntegrationPoint const& ip) const {
    if (behind(T, ip,
               [&](fem::ElementTransformation& C, fem::IntegrationPoint const& p) { evaluate(V, C, p); }))
        return;
    T.SetIntPoint(&ip);
    fem::Vector g(3);
    gradient.Eval(g, T, ip);
    g *= sign.at(T.ElementNo);
    multiply(*conductivity, T, ip, g, V);
}

// ---- impressed current densities
// ----------------------------------------------------------------------------

CffCoilElectricCurrentDensityEngine::CffCoilElectricCurrentDensityEngine(ExcitationCoilModel const& model,
                                                                         CoilSpecification const& coil,
                                                                         bool imaginary)
    : VectorEngine(3), marker(coil.getMarker()), behind(model) {
    // Null for a coil type that is not solid, which the branches below use as the test for
    // stranded-like treatment.
    auto const* solid = dynamic_cast<CoilTypeSolid const*>(coil.getType().get());
    bool const voltageDriven =
        dynamic_cast<CoilExcitationVoltage const*>(coil.getExcitation().get()) != nullptr;
    // In the T-Ω formulation a solid conductor carries its net current as I·J_u and the field's current
    // vector potential redistributes it (its eddy currents carry no net current); the current is the
    // excitation's, or the one a voltage-driven coil's circuit found. At one frequency, as in time.
    auto const transient = ExcitationCoilModel::findTransientModel();
    // A harmonic model takes precedence: with one present the transient formulation is not
    // consulted here, and the harmonic case is covered by coils_drive_harmonic_tomega below.
    bool const tomegaConductor = solid && transient && !ExcitationCoilModel::findHarmonicModel() &&
                                 transient->getFormulation() == Common::Formulation::TOmega;
    // The order of the tests matters. A coil that is not solid takes the Current variant even when
    // voltage-driven, using the current its circuit found. A solid voltage-driven coil reaches
    // VoltageUnit only outside T-Ω, and the drive method is looked at only for the remaining solid
    // coils.
    if (!solid || tomegaConductor || coils_drive_harmonic_tomega())
        variant = Variant::Current;
    else if (voltageDriven)
        variant = Variant::VoltageUnit;
    else if (solid->getDriveMethod() == CoilTypeSolid::DriveMethod::Source)
        variant = Variant::Generator;
    else
        variant = Variant::CurrentWithVoltageCompensation;

    // VoltageUnit is driven through the conductivity alone, so unit and current stay null for it,
    // and evaluate must not touch them in that variant.
    if (variant != Variant::VoltageUnit) {
        unit = std::make_shared<CffCoilUnitCurrentDensityEngine>(model);
        current = coil.getExcitation()->getExcitationCurrent(imaginary);
        order = unit->coefficientOrder();
    }
    if (variant == Variant::VoltageUnit || variant == Variant::CurrentWithVoltageCompensation) {
        // This throws when no magnetic model exists, so building the engine for these two variants
        // needs such a model to be present already.
        unitVoltage = std::make_shared<CffCoilUnitPotentialCurrentEngine>(
            model, coupled_conductivity(fmt::format("solid coil '{}'", coil.getName())));
        // A voltage-driven solid coil sees the impressed voltage less the drop over its series resistance.
        auto const* drive = dynamic_cast<CoilExcitationVoltage const*>(coil.getExcitation().get());
        // The drive is non-null only for VoltageUnit, because a voltage-driven coil never reaches
        // the compensation variant. There the other branch supplies the voltage computed for a
        // current-driven coil.
        voltage = drive ? drive->getTerminalVoltage(imaginary)
                        : coil.getExcitation()->getExcitationVoltage(imaginary);
        // Replaces the order taken from the unit density above, which no longer describes the sum
        // once the conductivity enters.
        order = -1;
    }
    // Only the Generator variant reads this field, so the pointer stays null in the others.
    if (variant == Variant::Generator)
        suppression = std::make_shared<Common::VarEddyCurrentSuppression>(
            MeshFieldManager::get<Common::VarEddyCurrentSuppression>(model.getMesh().getParMesh()));
}

// The result is zero outside the coil's own attributes, so densities of different coils can be
// evaluated anywhere in the mesh. Current and voltage are read at each call and follow the circuit
// solve.
void CffCoilElectricCurrentDensityEngine::evaluate(fem::Vector& V, fem::ElementTransformation& T,
                                                   fem::IntegrationPoint const& ip) const {
    if (behind(T, ip,
               [&](fem::ElementTransformation& C, fem::IntegrationPoint const& p) { evaluate(V, C, p); }))
        return;
    V.SetSize(3);
    V = 0.0;
    if (!marker.contains(ostrel::volumeAttribute(T))) return;
    switch (variant) {
    case Variant::Current:
        unit->evaluate(V, T, ip);
        V *= const_cast<fem::Coefficient&>(*current).Eval(T, ip);
        return;
    case Variant::VoltageUnit:
        unitVoltage->evaluate(V, T, ip);
        V *= const_cast<fem::Coefficient&>(*voltage).Eval(T, ip);
        return;
    case Variant::Generator:
        // Indexed directly by cell number, which relies on the field holding one value per cell.
        // Cells with the value 0 carry no impressed current.
        if ((*suppression->gridFunction)(T.ElementNo) == 0.0) return;
        unit->evaluate(V, T, ip);
        V *= const_cast<fem::Coefficient&>(*current).Eval(T, ip);
        return;
    // Sums the impressed current and the part driven by the computed voltage. With I = 2, a unit
    // density of (5, 0, 0), a voltage of 0.1 and a unit potential current of (30, 0, 0) the sum is
    // (13, 0, 0).
    case Variant::CurrentWithVoltageCompensation: {
        unit->evaluate(V, T, ip);
        V *= const_cast<fem::Coefficient&>(*current).Eval(T, ip);
        fem::Vector g(3);
        unitVoltage->evaluate(g, T, ip);
        V.Add(const_cast<fem::Coefficient&>(*voltage).Eval(T, ip), g);
        return;
    }
    }
}

// Maps each attribute to a coil's position in the specification list. Where two coils name the
// same attribute, emplace keeps the first.
CffCoilCombinedElectricCurrentDensityEngine::CffCoilCombinedElectricCurrentDensityEngine(
    ExcitationCoilModel const& model, bool imaginary)
    : VectorEngine(3), behind(model) {
    owner.max_load_factor(1.0);
    auto const& coils = model.getCoilSpecifications();
    for (std::size_t i = 0; i < coils.size(); ++i) {
        fem::Array<int> const& attributes = coils[i]->getMarker().getAssociatedAttributes();
        for (int k = 0; k < attributes.Size(); ++k)
            owner.emplace(attributes[k], static_cast<int>(i));
        // One engine is added per coil in list order, so the stored positions index this vector
        // directly.
        engines.push_back(std::make_shared<CffCoilElectricCurrentDensityEngine>(model, *coils[i], imaginary));
    }
}

// Selects one coil by the cell's attribute instead of summing over all coils; cells of no coil
// give zero.
void CffCoilCombinedElectricCurrentDensityEngine::evaluate(fem::Vector& V, fem::ElementTransformation& T,
                                                           fem::IntegrationPoint const& ip) const {
    if (behind(T, ip,
               [&](fem::ElementTransformation& C, fem::IntegrationPoint const& p) { evaluate(V, C, p); }))
        return;
    V.SetSize(3);
    V = 0.0;
    if (owner.empty()) return;
    auto const found = owner.find(ostrel::volumeAttribute(T));
    if (found == owner.end()) return;
    engines[static_cast<std::size_t>(found->second)]->evaluate(V, T, ip);
}

// ---- Joule heat
// ---------------------------------------------------------------------------------------------

namespace {
/// The cross-section field as a coefficient.
class CrossSectionEngine : public ScalarEngine<CrossSectionEngine> {
public:
    explicit CrossSectionEngine(ExcitationCoilModel const& model)
        : section(fieldOf<VarCoilCrossSection>(model)) {}
    // Uses the cell number as it stands, without a step from boundary to volume, so T must be a
    // volume cell. The fill ratio engine makes that step before it gets here.
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const&) const {
        return section.at(T.ElementNo);
    }

private:
    VarCoilCrossSection section;
};
} // namespace

// Collects the fill ratio of each stranded coil under its attributes. The coils are read once
// here, so a coil changed later needs a new engine.
CffStrandedCoilFillRatio::CffEngine::CffEngine(ExcitationCoilModel const& model) : behind(model) {
    auto const section = std::make_shared<CrossSectionEngine const>(model);
    for (auto const& coil : model.getCoilSpecifications()) {
        auto const* stranded = dynamic_cast<CoilTypeStranded const*>(coil->getType().get());
        if (!stranded) continue;
        // The number of turns is cut to an integer for the wire specification: 12.7 turns count as
        // 12.
        auto const ratio = stranded->getWireSpecification().getFillRatio(
            static_cast<int>(stranded->getNumberOfTurns()), section);
        // A ratio that is a plain constant is noted with its number, which lets the batch path
        // fill in one value without evaluating an engine.
        auto const* number = dynamic_cast<fem::ConstantCoefficient const*>(ratio.get());
        fem::Array<int> const& attributes = coil->getMarker().getAssociatedAttributes();
        for (int k = 0; k < attributes.Size(); ++k) {
            byAttribute.erase(attributes[k]); // the later coil's ratio where two share an attribute
            // The entry keeps the ratio's shared pointer beside the point evaluator built on it,
            // so the engine lives as long as the entry.
            byAttribute.emplace(attributes[k], Ratio{ratio, ScalarPoints(*ratio), number != nullptr,
                                                     number ? number->constant : 0.0});
        }
    }
}

namespace {
// Limits the ratio to the range from 1e-14 to 1. The lower bound keeps 1/f finite and the upper
// one keeps 1/f - 1 from going negative; a ratio of 1.2 becomes 1. NaN fails both comparisons and
// is returned as it came.
double clampedFillRatio(double ratio) {
    if (ratio < 1e-14) return 1e-14;
    return ratio > 1.0 ? 1.0 : ratio;
}
} // namespace

double CffStrandedCoilFillRatio::CffEngine::evaluate(fem::ElementTransformation& T,
                                                     fem::IntegrationPoint const& ip) const {
    double value = 0.0;
    if (behind(T, ip, [&](fem::ElementTransformation& C, fem::IntegrationPoint const& p) {
            value = evaluate(C, p);
        }))
        return value;
    auto const found = byAttribute.find(ostrel::volumeAttribute(T));
    // Outside stranded coils the ratio is 1, which makes the heat factor 1/f - 1 vanish.
    if (found == byAttribute.end()) return 1.0;
    return clampedFillRatio(found->second.engine->Eval(T, ip));
}

// All points share one cell and hence one attribute, so a single lookup decides the path. Unlike
// the vector engines this has no refusal: values is filled in either case.
void CffStrandedCoilFillRatio::CffEngine::evaluateAt(ElementPoints const& points, double* values) const {
    int const n = points.size();
    auto const found = byAttribute.find(points.attribute());
    if (found == byAttribute.end() || found->second.constant) {
        double const value = found == byAttribute.end() ? 1.0 : clampedFillRatio(found->second.value);
        std::fill(values, values + n, value);
        return;
    }
    found->second.points.evaluate(points, values);
    for (int q = 0; q < n; ++q)
        values[q] = clampedFillRatio(values[q]);
}

// Builds a new engine at each call, which picks up the coils as they are then.
std::shared_ptr<fem::Coefficient const> CffStrandedCoilFillRatio::getEngine() const {
    return std::make_shared<CffEngine const>(*model);
}

namespace {
/// For each stranded coil, make(coil)'s value filed under each of the coil's attributes.
template <class Map, class Make>
void by_stranded_attribute(ExcitationCoilModel const& model, Map& map, Make&& make) {
    // Calls make once per stranded coil and shares the result among its attributes. Assignment
    // through the index replaces an earlier entry, so the later coil wins a shared attribute.
    for (auto const& coil : model.getCoilSpecifications()) {
        if (!dynamic_cast<CoilTypeStranded const*>(coil->getType().get())) continue;
        auto const value = make(*coil);
        fem::Array<int> const& attributes = coil->getMarker().getAssociatedAttributes();
        for (int k = 0; k < attributes.Size(); ++k)
            map[attributes[k]] = value;
    }
}
} // namespace

CffCoilOhmicHeatingContributionEngine::CffCoilOhmicHeatingContributionEngine(
    ExcitationCoilModel const& model, TimeDomainMagneticModel const& magnetic)
    : fillRatio(model), conductivity(conductivityOf(magnetic)), behind(model) {
    by_stranded_attribute(model, current, [&](CoilSpecification const& coil) {
        return std::make_shared<CffCoilElectricCurrentDensityEngine>(model, coil, false);
    });
}

// Heat density that the fill ratio adds to E·J of the homogenised coil. A wire filling only the
// share f dissipates E·J/f, and E·J itself is subtracted, leaving the factor 1/f - 1: 1 for f =
// 0.5, 0.25 for f = 0.8 and 0 for f = 1.
double CffCoilOhmicHeatingContributionEngine::evaluate(fem::ElementTransformation& T,
                                                       fem::IntegrationPoint const& ip) const {
    double value = 0.0;
    if (behind(T, ip, [&](fem::ElementTransformation& C, fem::IntegrationPoint const& p) {
            value = evaluate(C, p);
        }))
        return value;
    auto const found = current.find(ostrel::volumeAttribute(T));
    if (found == current.end()) return 0.0;
    FixedMatrix K;
    const_cast<fem::MatrixCoefficient&>(*conductivity).Eval(K, T, ip);
    double const mean = (K(0, 0) + K(1, 1) + K(2, 2)) / 3.0;
    // Without noticeable conductivity there is no finite resistivity to use, so the contribution
    // is zero. A NaN conductivity is let through and shows in the result.
    if (mean < 0.001) return 0.0; // NaN falls through
    // The small shift keeps the tensor invertible when a direction does not conduct: diag(300, 0,
    // 0) has the mean 100 and passes the test above, yet could not be inverted as it is.
    for (int i = 0; i < 3; ++i)
        K(i, i) += 0.001;
    // From here on K holds the resistivity, so dot(K, J) gives the electric field.
    invert(K);
    FixedVector J;
    found->second->evaluate(J, T, ip);
    FixedVector const E = dot(K, J);
    double const f = fillRatio.evaluate(T, ip);
    return (E(0) * J(0) + E(1) * J(1) + E(2) * J(2)) * (1.0 / f - 1.0);
}

CffCoilOhmicHeatingHarmonicEngine::CffCoilOhmicHeatingHarmonicEngine(
    ExcitationCoilModel const& model, std::shared_ptr<fem::MatrixCoefficient const> conductivity)
    : fillRatio(model), conductivity(std::move(conductivity)), behind(model) {
    // Each coil needs two density engines, one for the real and one for the imaginary part of its
    // phasor.
    by_stranded_attribute(model, current, [&](CoilSpecification const& coil) {
        return Density{std::make_shared<CffCoilElectricCurrentDensityEngine>(model, coil, false),
                       std::make_shared<CffCoilElectricCurrentDensityEngine>(model, coil, true)};
    });
}

// Time average of the added heat for peak phasors, hence the factor 0.5. Unlike the transient
// engine it divides by the mean of the diagonal instead of inverting the tensor. With real part
// (3, 0, 0), imaginary part (4, 0, 0), mean 100 and f = 0.5 it gives 0.5·25/100·1 = 0.125.
double CffCoilOhmicHeatingHarmonicEngine::evaluate(fem::ElementTransformation& T,
                                                   fem::IntegrationPoint const& ip) const {
    double value = 0.0;
    if (behind(T, ip, [&](fem::ElementTransformation& C, fem::IntegrationPoint const& p) {
            value = evaluate(C, p);
        }))
        return value;
    auto const found = current.find(ostrel::volumeAttribute(T));
    if (found == current.end()) return 0.0;
    FixedMatrix K;
    const_cast<fem::MatrixCoefficient&>(*conductivity).Eval(K, T, ip);
    double const mean = (K(0, 0) + K(1, 1) + K(2, 2)) / 3.0;
    // Written as a negated comparison so that a NaN mean also ends in zero.
    if (!(mean >= 0.001)) return 0.0;
    fem::Vector re(3), im(3);
    found->second.real->evaluate(re, T, ip);
    found->second.imag->evaluate(im, T, ip);
    double const f = fillRatio.evaluate(T, ip);
    return 0.5 * (re * re + im * im) / mean * (1.0 / f - 1.0);
}

// Builds a matrix engine that draws the conductivity from the harmonic model's materials; each
// call makes a separate one.
std::shared_ptr<fem::MatrixCoefficient const>
harmonic_conductivity(TimeHarmonicMagnetic::TimeHarmonicMagneticModel const& model) {
    auto engine = std::make_shared<CffMaterialEngine<CffEngineValueType::Matrix>>();
    engine->initialize(model, &TimeHarmonicMagnetic::TimeHarmonicMagneticMaterialTrait::getConductivity,
                       false);
    return engine;
}

// Answers false when there is no simulation, no model manager or no harmonic model, so coil
// engines can ask without setting any of these up. The instance is fetched only after hasInstance
// has confirmed it.
bool coils_drive_harmonic_tomega() {
    ModelManager const* manager = Simulation::hasInstance() && Simulation::getInstance()->getModelManager()
                                      ? Simulation::getInstance()->getModelManager()
                                      : nullptr;
    if (!manager) return false;
    auto const harmonic = manager->has<TimeHarmonicMagnetic::TimeHarmonicMagneticModel>(false);
    return harmonic && harmonic->getFormulation() == Common::Formulation::TOmega;
}

// The harmonic model is asked first and wins when both kinds exist, matching the precedence in the
// coil density engine. The argument only names the requester in the error text.
std::shared_ptr<fem::MatrixCoefficient const> coupled_conductivity(std::string_view what) {
    ModelManager const* manager = Simulation::hasInstance() && Simulation::getInstance()->getModelManager()
                                      ? Simulation::getInstance()->getModelManager()
                                      : nullptr;
    if (manager) {
        if (auto harmonic = manager->has<TimeHarmonicMagnetic::TimeHarmonicMagneticModel>(false))
            return harmonic_conductivity(*harmonic);
        if (auto transient = manager->has<TimeDomainMagneticModel>(false)) return conductivityOf(*transient);
    }
    throw std::runtime_error(
        fmt::format("ExcitationCoilModel: {} needs the conductivity of a magnetic model "
                    "(TimeDomainMagneticModel or TimeHarmonicMagneticModel); there is none.",
                    what));
}

// ---- coefficient functions
// ----------------------------------------------------------------------------------

namespace {

// Holds a factory instead of an engine: each getEngine call runs it, so the engine reflects the
// model at that time and not at registration.
class CoilScalarFunction : public CffScalarVariableTrait {
public:
    using Factory = std::function<std::shared_ptr<fem::Coefficient const>()>;
    CoilScalarFunction(std::string name, bool internal, FieldSupport support, Factory factory)
        : name(std::move(name)), internal(internal), support(support), factory(std::move(factory)) {}
    std::string_view getName() const override { return name; }
    bool isInternalOnly() const override { return internal; }
    FieldSupport getFieldSupport() const override { return support; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override { return factory(); }

private:
    std::string name;
    bool internal;
    FieldSupport support;
    Factory factory;
};

// Vector counterpart of the scalar function above, with the same build on request but no field
// support to report.
class CoilVectorFunction : public CffVectorVariableTrait {
public:
    using Factory = std::function<std::shared_ptr<fem::VectorCoefficient const>()>;
    CoilVectorFunction(std::string name, bool internal, Factory factory)
        : name(std::move(name)), internal(internal), factory(std::move(factory)) {}
    std::string_view getName() const override { return name; }
    bool isInternalOnly() const override { return internal; }
    std::shared_ptr<fem::VectorCoefficient const> getEngine() const override { return factory(); }

private:
    std::string name;
    bool internal;
    Factory factory;
};

// Shows a field with one value per cell, also on boundary elements, where the value of the cell
// picked by CoilCellBehind is returned.
template <class Field>
class CellValueEngine : public ScalarEngine<CellValueEngine<Field>> {
public:
    explicit CellValueEngine(ExcitationCoilModel const& model)
        : field(fieldOf<Field>(model)), behind(model) {}
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double value = 0.0;
        if (behind(T, ip, [&](fem::ElementTransformation& C, fem::IntegrationPoint const& p) {
                value = evaluate(C, p);
            }))
            return value;
        return field.at(T.ElementNo);
    }

private:
    Field field;
    CoilCellBehind behind;
};

// Returns the coil's zero-based position in the specification list as a number, or -1 in cells of
// no coil. When coils share an attribute, the first one listed is shown.
class CoilIndexEngine : public ScalarEngine<CoilIndexEngine> {
public:
    explicit CoilIndexEngine(ExcitationCoilModel const& model) : behind(model) {
        auto const& coils = model.getCoilSpecifications();
        for (std::size_t i = 0; i < coils.size(); ++i) {
            fem::Array<int> const& attributes = coils[i]->getMarker().getAssociatedAttributes();
            for (int k = 0; k < attributes.Size(); ++k)
                owner.emplace(attributes[k], static_cast<double>(i));
        }
    }
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double value = 0.0;
        if (behind(T, ip, [&](fem::ElementTransformation& C, fem::IntegrationPoint const& p) {
                value = evaluate(C, p);
            }))
            return value;
        auto const found = owner.find(ostrel::volumeAttribute(T));
        return found == owner.end() ? -1.0 : found->second;
    }

private:
    std::unordered_map<int, double> owner;
    CoilCellBehind behind;
};

// Normalises the unit current density to length 1: (0, -30, 40) has the norm 50 and becomes (0,
// -0.6, 0.8).
class CoilDirectionEngine : public VectorEngine<CoilDirectionEngine> {
public:
    explicit CoilDirectionEngine(ExcitationCoilModel const& model)
        : VectorEngine(3), unit(model), behind(model) {
        for (auto const& coil : model.getCoilSpecifications()) {
            fem::Array<int> const& attributes = coil->getMarker().getAssociatedAttributes();
            for (int k = 0; k < attributes.Size(); ++k)
                inside.insert(attributes[k]);
        }
    }
    void evaluate(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        if (behind(T, ip,
                   [&](fem::ElementTransformation& C, fem::IntegrationPoint const& p) { evaluate(V, C, p); }))
            return;
        V.SetSize(3);
        if (!inside.count(ostrel::volumeAttribute(T))) {
            // NaN separates cells outside the coils from coil cells whose density is zero, which
            // return a zero vector.
            V = std::numeric_limits<double>::quiet_NaN();
            return;
        }
        unit.evaluate(V, T, ip);
        double const norm = V.Norml2();
        // A zero density is left as it is, since dividing by its norm would give NaN.
        if (norm > 0.0) V /= norm;
    }

private:
    CffCoilUnitCurrentDensityEngine unit;
    std::unordered_set<int> inside;
    CoilCellBehind behind;
};

// Scaled gradient of a grid function. It is built on the function's address, so the grid function
// has to outlive the engine.
class GradientEngine : public VectorEngine<GradientEngine> {
public:
    GradientEngine(ExcitationCoilModel const& model, fem::GridFunction const& gf, double factor)
        : VectorEngine(3), gradient(&gf), factor(factor), behind(model) {}
    void evaluate(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        if (behind(T, ip,
                   [&](fem::ElementTransformation& C, fem::IntegrationPoint const& p) { evaluate(V, C, p); }))
            return;
        T.SetIntPoint(&ip);
        gradient.Eval(V, T, ip);
        V *= factor;
    }

private:
    // Mutable because evaluate is const while the coefficient's Eval is not.
    mutable FastGradientGridFunctionCoefficient gradient;
    double factor;
    CoilCellBehind behind;
};

} // namespace

// The factories capture the model by raw pointer, so the model must outlive both the registered
// functions and later getEngine calls. The flag after each name tells whether the function is for
// internal use only.
void register_coil_coefficient_functions(ExcitationCoilModel const& model,
                                         CoefficientFunctionManager& manager) {
    ExcitationCoilModel const* m = &model;
    manager.registerCff(std::make_shared<CoilVectorFunction>("CoilUnitElectricCurrentDensity", true, [m] {
        return std::make_shared<CffCoilUnitCurrentDensityEngine const>(*m);
    }));
    manager.registerCff(std::make_shared<CoilScalarFunction>(
        "CoilUnitPotentialElectricPotential", true, FieldSupport::Continuous, [m] {
            return std::make_shared<FastGridFunctionCoefficient const>(
                &m->getUnitSourcePotential().getGridFunction());
        }));
    // The conductivity is looked up inside the factory, so registration works before a magnetic
    // model exists; only asking for the engine without one throws.
    manager.registerCff(std::make_shared<CoilVectorFunction>("CoilUnitPotentialElectricCurrent", true, [m] {
        return std::make_shared<CffCoilUnitPotentialCurrentEngine const>(
            *m, coupled_conductivity("CoilUnitPotentialElectricCurrent"));
    }));
    manager.registerCff(
        std::make_shared<CoilScalarFunction>("CoilPotential", true, FieldSupport::Continuous, [m] {
            return std::make_shared<FastGridFunctionCoefficient const>(
                &m->getCoilPotentialVar().getGridFunction());
        }));
    manager.registerCff(
        std::make_shared<CoilScalarFunction>("Coil Conductivity", true, FieldSupport::Cell, [m] {
            return std::make_shared<CellValueEngine<VarCoilConductivity> const>(*m);
        }));
    manager.registerCff(
        std::make_shared<CoilScalarFunction>("Coil Cross Section", false, FieldSupport::Cell, [m] {
            return std::make_shared<CellValueEngine<VarCoilCrossSection> const>(*m);
        }));
    manager.registerCff(std::make_shared<CoilScalarFunction>("Coil Group", false, FieldSupport::Cell, [m] {
        return std::make_shared<CellValueEngine<VarCoilGroup> const>(*m);
    }));
    manager.registerCff(std::make_shared<CoilScalarFunction>("Coil Index", false, FieldSupport::Cell, [m] {
        return std::make_shared<CoilIndexEngine const>(*m);
    }));
    manager.registerCff(std::make_shared<CoilVectorFunction>(
        "Coil Direction", false, [m] { return std::make_shared<CoilDirectionEngine const>(*m); }));
    manager.registerCff(std::make_shared<CffMagneticFluxLinkage>(model));
    // Offers the real part only, as the false argument selects; the imaginary part of a phasor is
    // not contained in it.
    manager.registerCff(
        std::make_shared<CoilVectorFunction>("Coil Combined Electric Current Density", true, [m] {
            return std::make_shared<CffCoilCombinedElectricCurrentDensityEngine const>(*m, false);
        }));
    // The factor -1 turns the gradient into minus the gradient of the generalised source
    // potential.
    manager.registerCff(std::make_shared<CoilVectorFunction>("GeneralizedSourcePotentialCurrent", true, [m] {
        return std::make_shared<GradientEngine const>(
            *m, m->getGeneralizedSourcePotential().getGridFunction(), -1.0);
    }));
    // The hat function of the closed coils' cuts (internal) and its gradient on the cut cells.
    manager.registerCff(
        std::make_shared<CoilScalarFunction>("CoilHatFunction", true, FieldSupport::Continuous, [m] {
            return std::make_shared<FastGridFunctionCoefficient const>(&m->getCoilHatVar().getGridFunction());
        }));
    manager.registerCff(std::make_shared<CoilVectorFunction>("One Sided Hat Function", false, [m] {
        return std::make_shared<CffCoilHatOneSidedEngine const>(*m);
    }));
    manager.registerCff(std::make_shared<CoilScalarFunction>(
        "Generalized Source Potential", false, FieldSupport::Continuous, [m] {
            return std::make_shared<FastGridFunctionCoefficient const>(
                &m->getGeneralizedSourcePotential().getGridFunction());
        }));
    manager.registerCff(std::make_shared<CffCoilElectromotiveForce>(model));
}

} // namespace ostrel::Electromagnetics::ExcitationCoil
