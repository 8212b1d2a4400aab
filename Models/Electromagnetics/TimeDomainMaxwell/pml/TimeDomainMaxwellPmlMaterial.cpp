/*
 * Turns the elements chosen by a volume marker into an absorbing layer of the time-domain Maxwell
 * model. Initialisation checks the geometry, then builds the stretch profile, one element support
 * per planar direction and the damping scales, which the later calls read. Planar directions are
 * counted in profile order with the curved ones skipped, and each takes six consecutive auxiliary
 * blocks, so the loops that count blocks must agree on that order. The forms are attached either
 * in full or, on the fused path, for curved directions only, with the planar ones handed out as
 * data records. Binding the state sets the first block number, so it has to come before both.
 */
#include "Models/Electromagnetics/TimeDomainMaxwell/pml/TimeDomainMaxwellPmlMaterial.hpp"

#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Common/ApplicationException.hpp"
#include "Core/Common/UniqueName.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshUtilities.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/HCurlFullAssembly.hpp"
#include "Fem/fem/bilininteg_dg.hpp"
#include "Fem/fem/geom.hpp"
#include "Fem/linalg/blockvector.hpp"
#include "Models/Electromagnetics/Common/MagneticConstants.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/PerfectConductorConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/pml/PmlDirectionSupport.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/pml/PmlStretchProfile.hpp"
#include "Numerics/Solvers/DGLumpedMassInverseSolver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

namespace wf = ostrel::Core::WeakForms;

namespace {
// The variable exists for its initialiser, which registers the class under className during static
// initialisation; its value is not read here.
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<TimeDomainMaxwellPmlMaterial>(TimeDomainMaxwellPmlMaterial::className);

using LayerMassForm = wf::GeneralBilinearForm<wf::detail::MassIntegratorFA, 0, false>;
using LayerConvectionForm = wf::GeneralBilinearForm<fem::ConvectionIntegrator, 1, false>;
using LayerTraceForm = wf::GeneralBilinearForm<fem::NonconservativeDGTraceIntegrator, 1, true>;

using ostrel::Electromagnetics::eps0;
using ostrel::Electromagnetics::mu0;

/// The layer elements where `depth` exceeds 1e-10 at some point of a lattice of (order + 2)³ points over
/// the reference cube, its corners among them: on a straight-sided element the depth of a planar
/// direction takes its largest value at a corner, and the lattice covers curved elements as well. The
/// margin keeps out the elements that touch the inner face only up to round-off in their corners (the
/// drive there, ∝ depth², is below 1e-20 of its largest value).
std::vector<int> supportElements(fem::Mesh& mesh, Marker const& marker, fem::Coefficient const& depth,
                                 int order) {
    // At least two points per axis keep both ends of the reference interval in the lattice and n -
    // 1 above zero. Order 2 gives n = 4, that is the coordinates 0, 1/3, 2/3 and 1, and 64 points.
    int const n = std::max(2, order + 2);
    std::vector<int> elements;
    fem::IsoparametricTransformation T;
    fem::IntegrationPoint ip;
    ip.weight = 0.0;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        if (!marker.contains(mesh.GetAttribute(e))) continue;
        mesh.GetElementTransformation(e, &T);
        bool positive = false;
        for (int k = 0; k < n * n * n && !positive; ++k) {
            // The single counter k is split into three lattice indices, x running fastest. With n
            // = 4, k = 27 gives 27 % 4 = 3, (27 / 4) % 4 = 2 and 27 / 16 = 1, so the point (1,
            // 2/3, 1/3).
            ip.Set3(static_cast<double>(k % n) / (n - 1), static_cast<double>((k / n) % n) / (n - 1),
                    static_cast<double>(k / (n * n)) / (n - 1));
            T.SetIntPoint(&ip);
            // Eval is a non-const member, hence the cast. The loop ends at the first point above
            // the margin, so elements well inside the support cost few evaluations.
            positive = const_cast<fem::Coefficient&>(depth).Eval(T, ip) > 1e-10;
        }
        // Elements are visited in ascending order, so the list comes out sorted and free of
        // duplicates.
        if (positive) elements.push_back(e);
    }
    return elements;
}
} // namespace

TimeDomainMaxwellPmlMaterial::TimeDomainMaxwellPmlMaterial(std::string const& name, Marker const& marker)
    : SerializableObject(className), name(name), marker(marker) {
    check();
}

TimeDomainMaxwellPmlMaterial::TimeDomainMaxwellPmlMaterial(Properties const& properties)
    : SerializableObject(className) {
    properties.load(name, "Name");
    properties.load(marker, "Marker");
    check();
}

// Defined here because the header only forward-declares PmlDirectionSupport and PmlStretchProfile,
// and a unique_ptr needs the complete type to delete its object.
TimeDomainMaxwellPmlMaterial::~TimeDomainMaxwellPmlMaterial() = default;

// Both constructors end with this call, so no material can be constructed around a marker of
// another kind.
void TimeDomainMaxwellPmlMaterial::check() const {
    if (marker.getWhere() != Where::Volume)
        throw ApplicationException(
            fmt::format("PML material '{}': the marker must select volume attributes.", getName()));
}

std::shared_ptr<fem::Coefficient const> TimeDomainMaxwellPmlMaterial::getElectricPermittivity() const {
    return std::make_shared<CffConstantScalar::CffEngine const>(eps0);
}
std::shared_ptr<fem::Coefficient const> TimeDomainMaxwellPmlMaterial::getMagneticPermeability() const {
    return std::make_shared<CffConstantScalar::CffEngine const>(mu0);
}
// The layer's losses do not come from a conductivity: they enter through the decay, drive and
// metric forms attached below.
std::shared_ptr<fem::Coefficient const> TimeDomainMaxwellPmlMaterial::getElectricConductivity() const {
    return std::make_shared<CffConstantScalar::CffEngine const>(0.0);
}

// Everything that can be refused is checked, and everything new is built in local variables,
// before the first member is written. Keep new checks above the call to deriveLayerStrength,
// otherwise a failure would leave old and new state mixed.
void TimeDomainMaxwellPmlMaterial::initialize(TimeDomainMaxwellModel const& model) {
    Domain* domain = marker.getDomain();
    if (!domain || !domain->getMesh() || !domain->getMesh()->getParMesh())
        throw ApplicationException(
            fmt::format("PML material '{}': the marker's domain holds no mesh.", getName()));
    fem::Mesh& mesh = *domain->getMesh()->getParMesh();
    std::vector<int> const outer =
        ostrel::compute_outer_faces(mesh, [&](int attribute) { return marker.contains(attribute); });
    int count = static_cast<int>(outer.size());
    // Gathers the boundary attributes of all PEC and PMC conditions. They are pooled, so different
    // conductors may share the backing of one layer.
    std::set<int> backing;
    for (auto const& condition : model.getConditions()) {
        if (!condition) continue;
        if (!dynamic_cast<PerfectElectricConductorCondition const*>(condition.get()) &&
            !dynamic_cast<PerfectMagneticConductorCondition const*>(condition.get()))
            continue;
        fem::Array<int> const& attributes = condition->getMarker().getAssociatedAttributes();
        for (int k = 0; k < attributes.Size(); ++k)
            backing.insert(attributes[k]);
    }
    // The result is kept as 0 or 1 instead of throwing at once, because the sums that follow must
    // be reached by every process.
    int missing = ostrel::does_every_face_have_attribute(mesh, outer, backing) ? 0 : 1;
    // The sums make all processes take the same decision. With 0 outer faces on one process and 12
    // on another, both see 12 and neither throws, although the first holds no outer face itself.
    Parallel::Sum(count);
    Parallel::Sum(missing);
    if (count == 0)
        throw ApplicationException(fmt::format(
            "PML material '{}' must be an outer layer, but none of its faces reach the computational domain "
            "boundary.",
            getName()));
    if (missing > 0)
        throw ApplicationException(fmt::format(
            "PML material '{}': its outer boundary must be fully backed by a perfect conductor (apply "
            "a PEC or PMC condition to every PML outer face).",
            getName()));
    fem::FiniteElementSpace const* component = model.getFESpaceComponent();
    // The profile gets an order of at least 3, whereas modelOrder below is not raised: a model of
    // order 1 gives 3 for the profile and 1 for the supports. The component space's highest
    // element order takes precedence, and the model's order serves only when there is no such
    // space.
    int const order = std::max(3, component ? component->GetMaxElementOrder() : model.getOrder());
    auto built = std::make_unique<PmlStretchProfile>(getName(), marker, mesh, order);
    // The supports of the planar directions, cut from one copy of the mesh.
    int const modelOrder = component ? component->GetMaxElementOrder() : model.getOrder();
    std::unique_ptr<fem::Mesh> cutMesh;
    std::vector<std::unique_ptr<PmlDirectionSupport>> builtSupports;
    for (int d = 0; d < static_cast<int>(built->getNumberDirections()); ++d) {
        // Curved directions carry no auxiliary fields and so need no support. Skipping them makes
        // the index into the supports a count of planar directions, not the direction number d.
        if (built->isCurved(d)) continue;
        std::vector<int> elements = supportElements(mesh, marker, *built->getDepth(d), modelOrder);
        if (elements.empty())
            throw ApplicationException(fmt::format(
                "PML material '{}': its planar direction {} reaches no element of the layer.", getName(), d));
        // The copy is made when the first planar direction turns up and is shared by the later
        // ones. A layer with curved directions only makes none.
        if (!cutMesh) cutMesh = std::make_unique<fem::Mesh>(mesh, true);
        builtSupports.push_back(
            std::make_unique<PmlDirectionSupport>(*cutMesh, std::move(elements), modelOrder));
    }
    deriveLayerStrength(*built);
    // On a repeated call the old supports must go before the mesh copy they were cut from is
    // replaced. Moving the unique_ptr leaves the new mesh at its address, so what the new supports
    // refer to stays in place.
    supports.clear();
    supports = std::move(builtSupports);
    supportParent = std::move(cutMesh);
    profile = std::move(built);
}

// With log(1e6) ≈ 13.82 and sqrt(mu0 / eps0) ≈ 376.73 ohms, the graded scale is about 0.0367. The
// constant scale is half of it, about 0.0183, once two or more axes are stretched, and zero for a
// single axis.
void TimeDomainMaxwellPmlMaterial::deriveLayerStrength(PmlStretchProfile const& built) {
    gradedDampingScale = std::log(1e6) / std::sqrt(mu0 / eps0);
    constantDampingScale = built.getNumberStretchedAxes() >= 2 ? 0.5 * gradedDampingScale : 0.0;
}

// The block number counts from 0 within this material, not from the model's first block. Block 13
// gives 13 / 6 = 2, the third planar direction. Before initialize the size is 0, so every number
// is refused.
std::vector<int> const* TimeDomainMaxwellPmlMaterial::getAuxiliaryBlockElements(int block) const {
    if (block < 0 || block >= getAuxiliaryStateSize())
        throw std::out_of_range(fmt::format("PML material '{}': no auxiliary block {} (it has {}).",
                                            getName(), block, getAuxiliaryStateSize()));
    return &supports[static_cast<std::size_t>(block / 6)]->getElements();
}

// Counted from the profile on each call: two planar directions and one curved one give 12. The
// result must stay six times the number of supports, since blocks are mapped to supports by
// dividing by 6.
int TimeDomainMaxwellPmlMaterial::getAuxiliaryStateSize() const {
    if (!profile) return 0;
    int planar = 0;
    for (int d = 0; d < static_cast<int>(profile->getNumberDirections()); ++d)
        if (!profile->isCurved(d)) ++planar;
    return 6 * planar;
}

// Call this after initialize, as the number of views depends on the profile. The views refer to
// the memory of state, so state must stay alive and keep its storage while they are in use.
void TimeDomainMaxwellPmlMaterial::bindAuxiliaryState(TimeDomainMaxwellModel const& model,
                                                      fem::BlockVector& state, int first) {
    firstAuxiliaryBlock = first;
    int const n = getAuxiliaryStateSize();
    auxiliaryFields.resize(static_cast<std::size_t>(n));
    (void)model;
    // Blocks 0 to 5 use the first support's space, 6 to 11 the second's, and so on. A block's
    // length must match the space of its support.
    for (int i = 0; i < n; ++i)
        auxiliaryFields[static_cast<std::size_t>(i)].MakeRef(
            &supports[static_cast<std::size_t>(i / 6)]->getComponentSpace(), state.GetBlock(first + i), 0);
}

void TimeDomainMaxwellPmlMaterial::attachForms(BlockWeakFormManager& manager, FieldBlock e, FieldBlock h,
                                               TimeDomainMaxwellModel const& model) const {
    attachFormsImpl(manager, e, h, model, false);
}

void TimeDomainMaxwellPmlMaterial::attachFusedResidual(BlockWeakFormManager& manager, FieldBlock e,
                                                       FieldBlock h,
                                                       TimeDomainMaxwellModel const& model) const {
    attachFormsImpl(manager, e, h, model, true);
}

// Walks the directions with f as the first block of the next planar one. Curved directions get the
// same forms on both paths and leave f alone, because they own no blocks.
void TimeDomainMaxwellPmlMaterial::attachFormsImpl(BlockWeakFormManager& manager, FieldBlock e, FieldBlock h,
                                                   TimeDomainMaxwellModel const& model, bool fused) const {
    if (!profile)
        throw std::logic_error(
            fmt::format("PML material '{}': the layer's forms are asked for before initialize.", getName()));
    int const N = static_cast<int>(profile->getNumberDirections());
    int f = firstAuxiliaryBlock;
    std::shared_ptr<fem::Operator> inverseMass;
    for (int d = 0; d < N; ++d) {
        if (profile->isCurved(d)) {
            attachConformalEquations(manager, e, h, d);
            continue;
        }
        if (fused) {
            // The operator applies the direction, and the inverse mass of its blocks, on its support.
            f += 6;
            continue;
        }
        // Writes the cross products out by cyclic indices, with a in blocks f to f + 2 and b in f
        // + 3 to f + 5. For j = 0, j1 = 1 and j2 = 2, so row e[0] receives +n1·b[2] − n2·b[1] and
        // row h[0] the same with a and opposite signs. With f = 6, b[2] is block 11 and a[2] is
        // block 8.
        for (int j = 0; j < 3; ++j) {
            int const j1 = (j + 1) % 3, j2 = (j + 2) % 3;
            auto const n1 = profile->getNormalComponent(d, j1), n2 = profile->getNormalComponent(d, j2);
            addForm<LayerMassForm>(manager, e[j], f + 3 + j2, +1.0, marker, n1);
            addForm<LayerMassForm>(manager, e[j], f + 3 + j1, -1.0, marker, n2);
            addForm<LayerMassForm>(manager, h[j], f + j2, -1.0, marker, n1);
            addForm<LayerMassForm>(manager, h[j], f + j1, +1.0, marker, n2);
        }
        // Built at the first planar direction and shared by all the others. The coefficient is 1
        // because the auxiliary equations have a plain mass matrix, without permittivity or
        // permeability. The component space must exist at this point.
        if (!inverseMass)
            inverseMass = makeInverseMassSolver(*model.getFESpaceComponent(),
                                                std::make_shared<fem::ConstantCoefficient const>(1.0),
                                                model.getLumpedMass());
        attachAuxiliaryEquations(manager, e, h, d, f, f + 3, inverseMass);
        f += 6;
    }
}

// Adds the evolution equations of one planar direction. The electric and magnetic halves use
// identical operators and differ only in the field that drives them.
void TimeDomainMaxwellPmlMaterial::attachAuxiliaryEquations(
    BlockWeakFormManager& manager, FieldBlock e, FieldBlock h, int direction, int electricFirst,
    int magneticFirst, std::shared_ptr<fem::Operator> const& inverseMass) const {
    // The decay rate takes both damping scales, the drive velocity only the graded one.
    std::shared_ptr<fem::Coefficient const> const decay =
        profile->getDecayRate(direction, gradedDampingScale, constantDampingScale);
    std::shared_ptr<fem::VectorCoefficient const> const drive =
        profile->getDriveVelocity(direction, gradedDampingScale);
    // Each pass pairs one auxiliary row with the field component of the same index. With
    // electricFirst = 6, magneticFirst = 9 and k = 1, row 7 is driven by e[1] and row 10 by h[1].
    for (int k = 0; k < 3; ++k)
        for (auto const& [row, column] :
             {std::pair{electricFirst + k, e[k]}, std::pair{magneticFirst + k, h[k]}}) {
            addForm<LayerMassForm>(manager, row, row, -1.0, marker, decay);
            addForm<LayerConvectionForm>(manager, row, column, +1.0, marker, drive);
            // The convection form acts inside single elements, and this one adds the jumps across
            // their faces. Both must use the same velocity, as together they discretise one
            // derivative.
            addForm<LayerTraceForm>(manager, row, column, +1.0, marker, drive, 1.0, -0.5);
            manager.setInverseMass(row, inverseMass);
        }
}

// A curved direction needs no extra unknowns: the damping acts on E and H themselves. D is a full
// 3 × 3 tensor, so each component may damp the others, which makes 9 forms per field. The factors
// eps0 and mu0 match the vacuum mass of the rows, leaving −D E and −D H once that mass is
// inverted.
void TimeDomainMaxwellPmlMaterial::attachConformalEquations(BlockWeakFormManager& manager, FieldBlock e,
                                                            FieldBlock h, int direction) const {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            std::shared_ptr<fem::Coefficient const> const D =
                profile->getConformalMetricDamping(direction, i, j, gradedDampingScale);
            addForm<LayerMassForm>(manager, e[i], e[j], -eps0, marker, D);
            addForm<LayerMassForm>(manager, h[i], h[j], -mu0, marker, D);
        }
}

// Visits the directions in the same order as attachFormsImpl, so the block numbers handed out here
// are those of the block path. The list is empty before initialize.
std::vector<TimeDomainMaxwellPmlMaterial::FusedVolumeDirection>
TimeDomainMaxwellPmlMaterial::getFusedVolumeDirections() const {
    std::vector<FusedVolumeDirection> result;
    if (!profile) return result;
    fem::Mesh& mesh = *marker.getDomain()->getMesh()->getParMesh();
    fem::IntegrationPoint ip;
    ip.x = ip.y = ip.z = 1.0 / 3.0;
    ip.weight = 0.0;
    // A planar direction has one normal, so a single evaluation point serves for all of them. T is
    // the mesh's own shared transformation, and asking the mesh for another element inside the
    // loop would overwrite it.
    fem::ElementTransformation& T = *mesh.GetElementTransformation(0);
    T.SetIntPoint(&ip);
    int f = firstAuxiliaryBlock;
    for (int d = 0; d < static_cast<int>(profile->getNumberDirections()); ++d) {
        if (profile->isCurved(d)) continue;
        FusedVolumeDirection direction;
        for (int k = 0; k < 3; ++k)
            direction.normal[static_cast<std::size_t>(k)] = profile->getNormalComponent(d, k)->Eval(T, ip);
        direction.decayRate = profile->getDecayRate(d, gradedDampingScale, constantDampingScale);
        direction.driveVelocity = profile->getDriveVelocity(d, gradedDampingScale);
        direction.firstBlock = f;
        // The record only borrows the support, so it must not outlive this material or be kept
        // across another initialize.
        direction.support = supports[static_cast<std::size_t>((f - firstAuxiliaryBlock) / 6)].get();
        result.push_back(std::move(direction));
        f += 6;
    }
    return result;
}

// Only the inputs are stored. The profile, supports and scales follow from the geometry and are
// rebuilt by initialize after loading.
void TimeDomainMaxwellPmlMaterial::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
    properties.save("Marker", marker);
}

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell
