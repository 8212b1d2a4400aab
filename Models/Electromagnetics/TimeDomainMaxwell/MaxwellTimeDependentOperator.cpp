/*
 * Evaluates the time derivative of the discrete Maxwell state: spatial terms and condition fluxes
 * go into a residual, the inverse mass turns it into a rate, and impressed sources are added last.
 * The constructor chooses between fused integrators, which act on the six field components
 * together, and a matrix of scalar blocks, then assembles the forms, the inverse masses and the
 * plans for applying them. Applications share the residual and wide scratch vectors, so one object
 * serves one call at a time. SetTime must precede Mult when sources depend on time.
 */
#include "Models/Electromagnetics/TimeDomainMaxwell/MaxwellTimeDependentOperator.hpp"

#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Simulation.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshUtilities.hpp"
#include "Core/Weakforms/DGMaxwellAbsorbingBoundaryIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellCurlIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellFluxIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellPecBoundaryIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellPecInteriorIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellPmlFaceIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellPmlVolumeIntegrator.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/HCurlFullAssembly.hpp"
#include "Fem/general/error.hpp"
#include "Fem/linalg/blockoperator.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/ElectromagneticState.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/FaceForms.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/PerfectConductorConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/TimeDomainMaxwellConditionTrait.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/fields/MaxwellCoefficientFunctions.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/materials/TimeDomainMaxwellMaterialTrait.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/pml/PmlDirectionSupport.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/pml/TimeDomainMaxwellPmlMaterial.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/ports/LumpedPortCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/ports/LumpedPortGroup.hpp"
#include "Numerics/Solvers/DGLumpedMassInverseSolver.hpp"

#include <omp.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <vector>

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

namespace wf = ostrel::Core::WeakForms;
namespace dgm = ostrel::Core::WeakForms::dgmaxwell;

namespace {
using ConvectionForm = wf::GeneralBilinearForm<fem::ConvectionIntegrator, 1, false>;
using MassForm = wf::GeneralBilinearForm<wf::detail::MassIntegratorFA, 0, false>;

fem::Mesh& meshOf(Marker const& marker, TimeDomainMaxwellModel const& model) {
    (void)marker;
    return *model.getFESpace()->GetMesh();
}
} // namespace

// The order of the steps matters: the path must be settled before the manager's layout, since the
// layout depends on it, and materials and conditions must add their forms before anything is
// assembled.
MaxwellTimeDependentOperator::MaxwellTimeDependentOperator(TimeDomainMaxwellModel const& model,
                                                           fem::Array<int> const& blockOffsets)
    : fem::TimeDependentOperator(blockOffsets.Last(), 0.0, fem::TimeDependentOperator::EXPLICIT),
      model(model) {
    residual.SetSize(blockOffsets.Last());
    fem::FiniteElementSpace& scalar = *model.getFESpaceComponent();
    fem::FiniteElementSpace& field = *model.getFESpace();
    componentSize = scalar.GetTrueVSize();
    fieldSize = 6 * componentSize;
    // Taken from the first element and later used for each element of a compact block, so those
    // elements must have the same number of dofs. An empty mesh gives 0.
    elementDofs = scalar.GetNE() > 0 ? scalar.GetFE(0)->GetDof() : 0;
    Marker const& marker = model.getMarker();

    // The fused path needs a single process and a model that does not ask for blocks. The tests
    // below can only turn it off, never on again.
    bool fused = Parallel::GetNumProcesses() == 1 && !model.usesBlockPath();
    if (fused && !marker.coversFullMesh()) {
        Logger::log(Verbosity::INFO,
                    "TimeDomainMaxwell: the domain marker covers part of the mesh; the operator is "
                    "assembled on the block path, which honours it.");
        fused = false;
    }

    // The auxiliary blocks, in material order. The fused path applies those of the layers itself; a
    // material with auxiliary blocks of another kind takes the block path.
    bool compact = false;
    // Auxiliary blocks are numbered from 6 in the order of the materials, so the state's list of
    // auxiliary sizes must follow the same order. A non-null element list marks a compact block,
    // stored on those elements only.
    for (auto const& material : model.getMaterials()) {
        bool const layer = dynamic_cast<TimeDomainMaxwellPmlMaterial const*>(material.get()) != nullptr;
        for (int i = 0; i < material->getAuxiliaryStateSize(); ++i) {
            int const b = 6 + static_cast<int>(auxiliaryBlocks.size());
            std::vector<int> const* elements = material->getAuxiliaryBlockElements(i);
            auxiliaryBlocks.push_back({blockOffsets[b], blockOffsets[b + 1] - blockOffsets[b], elements});
            compact = compact || elements != nullptr;
            if (!layer) fused = false;
        }
    }
    // There is one more offset than there are blocks: 9 offsets mean 8 blocks, so the materials
    // must have accounted for exactly 2 auxiliary ones.
    if (static_cast<int>(auxiliaryBlocks.size()) + 6 != blockOffsets.Size() - 1)
        throw std::logic_error(
            fmt::format("MaxwellTimeDependentOperator: the state has {} blocks, the materials "
                        "account for {}.",
                        blockOffsets.Size() - 1, auxiliaryBlocks.size() + 6));
    // The manager's layout: the six field blocks on the fused path; every block over the whole mesh on the
    // block path.
    expanded = !fused && compact;
    // With a component size of 100 and one compact block of 30, the state has 630 entries, but the
    // expanded manager has 7 blocks of 100, hence 700. Without compact blocks the manager uses the
    // state's own offsets. On the fused path, 7 offsets close the six field blocks and leave the
    // auxiliary ones out.
    fem::Array<int> managerOffsets(fused ? 7 : blockOffsets.Size());
    for (int b = 0; b < managerOffsets.Size(); ++b)
        managerOffsets[b] = expanded ? b * componentSize : blockOffsets[b];
    managerSize = managerOffsets.Last();
    if (expanded) {
        wideIn.SetSize(managerSize);
        wideOut.SetSize(managerSize);
    }
    blockManager = std::make_unique<BlockWeakFormManager>(scalar, managerOffsets, AssemblyType::Partial);
    // Creates the form on first use. It stays null on the block path, and applyL and MultTranspose
    // test for that.
    auto const makeFused = [&] {
        if (!fusedForm) {
            fusedForm = std::make_unique<fem::BilinearForm>(&field);
            fusedForm->SetAssemblyLevel(fem::AssemblyLevel::PARTIAL);
        }
        return fusedForm.get();
    };

    // Volume curl: E rows +curl H, H rows −curl E.
    if (fused) {
        makeFused()->AddDomainIntegrator(new wf::DGMaxwellCurlIntegrator);
    } else {
        // The unit vector along k turns the convection form into the derivative along k. For the H
        // rows, the triple (0, 1, 2) gives cell (3, 1) +∂z Ey and cell (3, 2) −∂y Ez, which
        // together are the x component of −curl E.
        auto const unit = [](int k) {
            return std::make_tuple(
                std::make_shared<CffConstantVector::CffEngine const>(k == 0, k == 1, k == 2));
        };
        addCurl<ConvectionForm>(*blockManager, magneticBlocks, electricBlocks, +1.0, marker, unit);
        addCurl<ConvectionForm>(*blockManager, electricBlocks, magneticBlocks, -1.0, marker, unit);
    }

    // Conduction −σE, once for the whole model when any material conducts.
    for (auto const& material : model.getMaterials())
        if (material->isConductive()) {
            // The coefficient is built from the whole model, so a second conducting material must
            // not add the form again; the break below sees to that. The block manager takes this
            // term on both paths, so applyBlocks is needed even when the curl is fused.
            auto const sigma = std::make_shared<CffElectricConductivity::CffEngine const>(model);
            for (int i = 0; i < 3; ++i)
                addForm<MassForm>(*blockManager, electricBlocks[i], electricBlocks[i], -1.0, marker, sigma);
            break;
        }

    // Upwind interior flux.
    if (fused)
        makeFused()->AddInteriorFaceIntegrator(
            new wf::DGMaxwellFluxIntegrator(std::make_shared<CffAdmittance::CffEngine>(model),
                                            std::make_shared<CffImpedance::CffEngine>(model), 1.0));
    else
        assembleInteriorFlux(electricBlocks, magneticBlocks, marker);

    // Materials. Layer materials bring fused kernels of their own; the general material adds nothing.
    for (auto const& material : model.getMaterials()) {
        auto const* layer = dynamic_cast<TimeDomainMaxwellPmlMaterial const*>(material.get());
        // On the block path a layer attaches its forms like any other material. On the fused path
        // it hands over only a residual part here, and its directional kernels are set up below.
        if (!fused || !layer) {
            material->attachForms(*blockManager, electricBlocks, magneticBlocks, model);
            continue;
        }
        layer->attachFusedResidual(*blockManager, electricBlocks, magneticBlocks, model);
        for (auto const& direction : layer->getFusedVolumeDirections()) {
            // The direction's kernels on its support only.
            FusedPmlVolume entry;
            // The spaces come from the support, so the kernels work on the support's own
            // numbering. applyFusedPml gathers the fields into that numbering and scatters the
            // result back.
            entry.support = direction.support;
            fem::FiniteElementSpace& supportScalar = entry.support->getComponentSpace();
            fem::FiniteElementSpace& supportField = entry.support->getFieldSpace();
            entry.integrator = std::make_unique<wf::DGMaxwellPmlVolumeIntegrator>(
                direction.normal, direction.decayRate, direction.driveVelocity);
            entry.integrator->AssemblePA(supportScalar);
            entry.faceForm = std::make_unique<fem::BilinearForm>(&supportField);
            entry.faceForm->SetAssemblyLevel(fem::AssemblyLevel::PARTIAL);
            entry.faceForm->AddInteriorFaceIntegrator(
                new wf::DGMaxwellPmlFaceIntegrator(direction.driveVelocity));
            entry.faceForm->Assemble(1);
            // The auxiliary unknowns have a mass with coefficient 1, unlike E and H, whose masses
            // carry ε and μ.
            entry.inverseMass = makeInverseMassSolver(
                supportScalar, std::make_shared<fem::ConstantCoefficient const>(1.0), model.getLumpedMass());
            entry.restriction = supportField.GetElementRestriction(fem::ElementDofOrdering::LEXICOGRAPHIC);
            // The direction owns six consecutive blocks of the state starting here. With a support
            // block size of 30 they are read as one vector of 180 entries, component after
            // component.
            entry.offset = blockOffsets[direction.firstBlock];
            // Two sizes are in play: n counts the dofs of six components on the support, while the
            // restriction's height counts their values listed element by element, as the volume
            // kernel takes them.
            int const n = 6 * entry.support->getBlockSize(), height = entry.restriction->Height();
            for (fem::Vector* v : {&entry.field, &entry.fieldOut, &entry.auxOut})
                v->SetSize(n);
            for (fem::Vector* v :
                 {&entry.elementField, &entry.elementAux, &entry.elementFieldOut, &entry.elementAuxOut})
                v->SetSize(height);
            fusedPml.push_back(std::move(entry));
        }
    }

    // Conditions.
    std::vector<wf::DGMaxwellAbsorbingBoundaryIntegrator::Region> regions;
    // Conductor faces are collected over all conditions first, so that a single integrator of each
    // kind receives them after the loop.
    auto pecInterior = std::make_shared<dgm::FaceSet>(), pecBoundary = std::make_shared<dgm::FaceSet>();
    for (auto const& condition : model.getConditions()) {
        auto const* absorbing = dynamic_cast<AbsorbingBoundaryTrait const*>(condition.get());
        bool const pec = dynamic_cast<PerfectElectricConductorCondition const*>(condition.get()) != nullptr;
        // Only absorbing and perfect electric conductor conditions have fused integrators. Any
        // other condition adds its flux to the block manager, on the fused path too.
        if (fused && (absorbing || pec)) {
            auto [interior, boundary] =
                ostrel::split_boundary_faces(meshOf(condition->getMarker(), model), condition->getMarker());
            if (absorbing) {
                auto [Y, Z] = absorbing->absorbingCoefficients(model);
                if (!Y || !Z)
                    throw std::invalid_argument(
                        fmt::format("MaxwellTimeDependentOperator: condition '{}' gave no "
                                    "admittance or impedance for its absorbing faces.",
                                    condition->getName()));
                // An absorbing condition uses only the boundary faces of its marker, whereas a
                // conductor uses interior faces as well. Each absorbing condition keeps a region
                // with its own Y and Z.
                regions.push_back(
                    {std::move(Y), std::move(Z), std::make_shared<dgm::FaceSet const>(std::move(boundary))});
                // This branch does not call attachFlux, so the condition's source has to be
                // attached on its own.
                absorbing->attachSource(model);
            } else {
                pecInterior->insert(interior.begin(), interior.end());
                pecBoundary->insert(boundary.begin(), boundary.end());
            }
        } else {
            condition->attachFlux(*blockManager, electricBlocks, magneticBlocks, model);
        }
    }
    if (fused) {
        if (!pecBoundary->empty())
            makeFused()->AddBdrFaceIntegrator(new wf::DGMaxwellPecBoundaryIntegrator(
                std::make_shared<CffAdmittance::CffEngine>(model), pecBoundary));
        if (!regions.empty())
            makeFused()->AddBdrFaceIntegrator(
                new wf::DGMaxwellAbsorbingBoundaryIntegrator(std::move(regions), 1.0));
        if (!pecInterior->empty())
            makeFused()->AddInteriorFaceIntegrator(new wf::DGMaxwellPecInteriorIntegrator(
                std::make_shared<CffAdmittance::CffEngine>(model),
                std::make_shared<CffImpedance::CffEngine>(model), pecInterior));
    }
    // Assembly comes after the last integrator has been added, because partial assembly prepares
    // the integrators the form holds at that moment.
    if (fusedForm) fusedForm->Assemble();

    // Lumped ports, on both paths: one group of every port's sheet operator and source.
    std::vector<LumpedPortCondition const*> ports;
    for (auto const& condition : model.getConditions())
        if (auto const* port = dynamic_cast<LumpedPortCondition const*>(condition.get()))
            ports.push_back(port);
    // The group stays null without ports, and the calls that use it test for that.
    if (!ports.empty()) lumpedPortGroup = std::make_unique<LumpedPortGroup>(ports);

    // Inverse masses: ε on the E blocks, μ on the H blocks; one solver per field.
    lumpedMass = model.getLumpedMass();
    // The three components of a field share one solver object. groupInverseMassBlocks recognises
    // the repeated pointer and merges the blocks into one call.
    auto const inverseE = makeInverseMassSolver(
        scalar, std::make_shared<CffElectricPermittivity::CffEngine const>(model), lumpedMass);
    auto const inverseH = makeInverseMassSolver(
        scalar, std::make_shared<CffMagneticPermeability::CffEngine const>(model), lumpedMass);
    for (int i = 0; i < 3; ++i) {
        blockManager->setInverseMass(electricBlocks[i], inverseE);
        blockManager->setInverseMass(magneticBlocks[i], inverseH);
    }
    blockManager->assemble();
    // Grouping and planning read the assembled operators of the manager, so both must come after
    // assemble().
    groupInverseMassBlocks();
    planBlockRows();
    if (lumpedMass) {
        // A lumped mass is diagonal, so applying its inverse to a vector of ones returns the
        // diagonal itself: diag(0.5, 0.25) times (1, 1) is (0.5, 0.25). applyInverseMass then
        // needs only one product per entry.
        fem::Vector ones(managerSize), diagonal(managerSize);
        ones = 1.0;
        blockManager->getInverseMass()->Mult(ones, diagonal);
        inverseMassDiagonal.SetSize(blockOffsets.Last());
        inverseMassDiagonal = 0.0;
        if (expanded) {
            // The expanded diagonal is brought back to the state's layout, so that the lumped
            // branch can work on the state vector without expanding it.
            compress(diagonal, inverseMassDiagonal);
        } else {
            fem::Vector head(inverseMassDiagonal.GetData(), managerSize);
            head = diagonal;
        }
        // On the fused path the manager's diagonal ends after the field blocks. The layers'
        // entries are filled here, six components per direction; left at zero, they would freeze
        // the auxiliary unknowns.
        for (FusedPmlVolume const& p : fusedPml) {
            int const n = p.support->getBlockSize();
            fem::Vector unit(n);
            unit = 1.0;
            for (int c = 0; c < 6; ++c) {
                fem::Vector d(inverseMassDiagonal.GetData() + p.offset + c * n, n);
                p.inverseMass->Mult(unit, d);
            }
        }
    }
    sourceBuffer.SetSpace(&field);
}

MaxwellTimeDependentOperator::~MaxwellTimeDependentOperator() = default;

MaxwellTimeDependentOperator::FusedPmlVolume::FusedPmlVolume() = default;
MaxwellTimeDependentOperator::FusedPmlVolume::FusedPmlVolume(FusedPmlVolume&&) noexcept = default;
MaxwellTimeDependentOperator::FusedPmlVolume::~FusedPmlVolume() = default;

// Plans the inverse mass as runs of blocks. The list is published only at the end, so any early
// return leaves it empty, and applyManagerInverseMass then falls back on the block operator.
void MaxwellTimeDependentOperator::groupInverseMassBlocks() {
    inverseMassGroups.clear();
    fem::BlockOperator const* inverse = blockManager->getInverseMass();
    if (!inverse) return;
    int const n = inverse->NumRowBlocks();
    fem::Array<int> const& offsets = inverse->RowOffsets();
    std::vector<InverseMassGroup> groups;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            bool const diagonal = i == j;
            // True for an empty block on the diagonal or a filled one off it; either rules out
            // applying the blocks one by one.
            if (inverse->IsZeroBlock(i, j) == diagonal) return; // not block diagonal
            // The grouped application does not multiply by block coefficients, so each must be 1.
            if (diagonal && inverse->GetBlockCoef(i, i) != 1.0) return;
        }
    for (int i = 0; i < n; ++i) {
        fem::Operator const& op = inverse->GetBlock(i, i);
        int const offset = offsets[i], size = offsets[i + 1] - offsets[i];
        if (op.Height() != size || op.Width() != size) return;
        auto const* dense = dynamic_cast<DGMassInverseSolver const*>(&op);
        if (dense && !groups.empty()) {
            InverseMassGroup& last = groups.back();
            // A block joins the last group only if it has the same solver and size and starts
            // where the group ends. With blocks of 100, the E solver gives offset 0 and count 1;
            // the block at 0 + 1 · 100 raises the count to 2 and the one at 200 to 3. H starts a
            // second group at 300.
            if (last.dense == dense && last.size == size && last.offset + last.count * size == offset) {
                ++last.count;
                continue;
            }
        }
        groups.push_back({&op, dense, offset, size, 1});
    }
    inverseMassGroups = std::move(groups);
}

void MaxwellTimeDependentOperator::applyManagerInverseMass(fem::Vector const& x, fem::Vector& y) const {
    if (inverseMassGroups.empty()) {
        blockManager->getInverseMass()->Mult(x, y);
        return;
    }
    // Block by block, as the block operator would, without its copy of x and its zeroed sums.
    for (InverseMassGroup const& g : inverseMassGroups) {
        if (g.dense) {
            // Passes the whole run in one call: count right-hand sides, each g.size entries after
            // the one before.
            g.dense->multMany(x.GetData() + g.offset, y.GetData() + g.offset, g.count, g.size);
            continue;
        }
        // The vector view takes a non-const pointer; the view itself is const and is only read.
        fem::Vector const xb(const_cast<double*>(x.GetData()) + g.offset, g.size);
        fem::Vector yb(y.GetData() + g.offset, g.size);
        g.op->Mult(xb, yb);
    }
}

// Lists the non-empty blocks of each row and decides whether rows may run on threads. The
// operator's pointer is kept so that applyBlocks can notice a different operator and plan again.
void MaxwellTimeDependentOperator::planBlockRows() {
    blockRows.clear();
    plannedOperator = blockManager->getOperator();
    blockRowsOnThreads = false;
    if (!plannedOperator) return;
    fem::BlockOperator const& A = *plannedOperator;
    std::vector<fem::Operator const*> seen;
    int nonzeroRows = 0;
    for (int i = 0; i < A.NumRowBlocks(); ++i) {
        std::vector<BlockTerm>& row = blockRows.emplace_back();
        for (int j = 0; j < A.NumColBlocks(); ++j)
            if (!A.IsZeroBlock(i, j)) {
                row.push_back({&A.GetBlock(i, j), A.GetBlockCoef(i, j), j});
                seen.push_back(row.back().op);
            }
        nonzeroRows += row.empty() ? 0 : 1;
    }
    // Sorting brings equal pointers together: {p, q, p} becomes {p, p, q}, the neighbours match,
    // and the rows stay on one thread. At least two non-empty rows are needed for threads to pay.
    std::sort(seen.begin(), seen.end());
    // An operator in two blocks would be applied from two threads at once: its scratch is its own.
    blockRowsOnThreads = nonzeroRows > 1 && std::adjacent_find(seen.begin(), seen.end()) == seen.end();
}

void MaxwellTimeDependentOperator::applyBlocks(fem::Vector const& x, fem::Vector& y) const {
    fem::BlockOperator const* A = blockManager->getOperator();
    if (A != plannedOperator) const_cast<MaxwellTimeDependentOperator&>(*this).planBlockRows();
    fem::Array<int> const& rows = A->RowOffsets();
    fem::Array<int> const& columns = A->ColOffsets();
    // Everything below works on raw pointers with these offsets, so a vector of the wrong length
    // must be stopped here.
    if (x.Size() != columns.Last() || y.Size() != rows.Last())
        throw std::logic_error(fmt::format("MaxwellTimeDependentOperator: the block operator is {} x {}, the "
                                           "state {} and the result {}.",
                                           rows.Last(), columns.Last(), x.Size(), y.Size()));
    int const n = static_cast<int>(blockRows.size());
    // A row of blocks per thread at a time; each row is the block operator's sum:
    // y_i = 0, then y_i += c_ij A_ij x_j in column order.
    auto row = [&](int i, fem::Vector& term) {
        fem::Vector yb(y.GetData() + rows[i], rows[i + 1] - rows[i]);
        // Rows without blocks are cleared as well; otherwise they would keep the values of the
        // previous application.
        yb = 0.0;
        for (BlockTerm const& t : blockRows[static_cast<std::size_t>(i)]) {
            fem::Vector const xb(const_cast<double*>(x.GetData()) + columns[t.column],
                                 columns[t.column + 1] - columns[t.column]);
            term.SetSize(yb.Size());
            t.op->Mult(xb, term);
            yb.Add(t.coef, term);
        }
    };
    // Inside an existing parallel region the rows run serially, which avoids nested teams. There
    // are never more threads than rows: 16 available threads and 8 rows give 8.
    int const threads = blockRowsOnThreads && !omp_in_parallel() ? std::min(omp_get_max_threads(), n) : 1;
    if (threads <= 1) {
        fem::Vector term;
        for (int i = 0; i < n; ++i)
            row(i, term);
        return;
    }
    // An exception must not leave an OpenMP region. The first one is kept under the critical
    // section, the remaining rows still run, and it is rethrown once the threads have joined.
    std::exception_ptr error;
#pragma omp parallel num_threads(threads)
    {
        // Each thread has its own scratch vector. Different rows write to separate ranges of y, so
        // the sums need no lock.
        fem::Vector term;
#pragma omp for schedule(dynamic, 1)
        for (int i = 0; i < n; ++i) {
            try {
                row(i, term);
            } catch (...) {
#pragma omp critical(maxwell_block_rows_error)
                if (!error) error = std::current_exception();
            }
        }
    }
    if (error) std::rethrow_exception(error);
}

// Used on the block path only. The signs agree with the volume curl: −1 for the call led by E, +1
// for the call led by H.
void MaxwellTimeDependentOperator::assembleInteriorFlux(FieldBlock e, FieldBlock h, Marker const& marker) {
    addFaceGroup(*blockManager, e, h, -1.0, marker, std::make_shared<CffAdmittance::CffEngine const>(model),
                 nullptr);
    addFaceGroup(*blockManager, h, e, +1.0, marker, std::make_shared<CffImpedance::CffEngine const>(model),
                 nullptr);
}

// Brings a state vector to the manager's expanded layout, where each block has the component size.
// With that size at 100, the third auxiliary block (i = 2) starts at 800, wherever it lies in x.
void MaxwellTimeDependentOperator::expand(fem::Vector const& x, fem::Vector& wide) const {
    std::copy(x.GetData(), x.GetData() + fieldSize, wide.GetData());
    for (std::size_t i = 0; i < auxiliaryBlocks.size(); ++i) {
        AuxiliaryBlock const& b = auxiliaryBlocks[i];
        double* to = wide.GetData() + static_cast<std::ptrdiff_t>(6 + i) * componentSize;
        if (!b.elements) {
            std::copy(x.GetData() + b.offset, x.GetData() + b.offset + b.size, to);
            continue;
        }
        // The wide vector still holds the last application's values, and elements outside the list
        // must read as zero.
        std::fill(to, to + componentSize, 0.0);
        scatterElements(*b.elements, elementDofs, x.GetData() + b.offset, to, componentSize, 1);
    }
}

// Inverse of expand on the stored entries: for a compact block only the listed elements are
// gathered, and whatever the operator left on other elements is dropped.
void MaxwellTimeDependentOperator::compress(fem::Vector const& wide, fem::Vector& x) const {
    std::copy(wide.GetData(), wide.GetData() + fieldSize, x.GetData());
    for (std::size_t i = 0; i < auxiliaryBlocks.size(); ++i) {
        AuxiliaryBlock const& b = auxiliaryBlocks[i];
        double const* from = wide.GetData() + static_cast<std::ptrdiff_t>(6 + i) * componentSize;
        if (b.elements)
            gatherElements(*b.elements, elementDofs, from, componentSize, x.GetData() + b.offset, 1);
        else
            std::copy(from, from + b.size, x.GetData() + b.offset);
    }
}

// Overwrites residual with the spatial operator applied to x, before any inverse mass. Callers add
// their sources afterwards.
void MaxwellTimeDependentOperator::applyL(fem::Vector const& x) const {
    if (expanded) {
        expand(x, wideIn);
        applyBlocks(wideIn, wideOut);
        compress(wideOut, residual);
        return;
    }
    {
        fem::Vector const xm(const_cast<double*>(x.GetData()), managerSize);
        fem::Vector rm(residual.GetData(), managerSize);
        applyBlocks(xm, rm);
        // The fused manager fills only the field blocks. With components of 100 and a state of
        // 1200, it writes entries 0 to 599 and this clears 600 to 1199, to which applyFusedPml
        // then adds. On the block path the range is empty.
        std::fill(residual.GetData() + managerSize, residual.GetData() + residual.Size(), 0.0);
    }
    if (fusedForm) {
        fem::Vector const xf(const_cast<double*>(x.GetData()), fieldSize);
        fem::Vector rf(residual.GetData(), fieldSize);
        // The form's Mult overwrites its output, and residual already holds the manager's terms,
        // so the result goes through a separate vector.
        fusedOutput.SetSize(fieldSize);
        fusedForm->Mult(xf, fusedOutput);
        rf += fusedOutput;
    }
    applyFusedPml(x);
}

// Adds the layers' volume and face terms to residual, one direction at a time. Fields are gathered
// from the whole mesh, while the auxiliary values already lie on the support and are used in
// place.
void MaxwellTimeDependentOperator::applyFusedPml(fem::Vector const& x) const {
    for (FusedPmlVolume const& p : fusedPml) {
        int const n = 6 * p.support->getBlockSize();
        p.support->gather(x.GetData(), componentSize, p.field.GetData(), 6);
        fem::Vector const xa(const_cast<double*>(x.GetData()) + p.offset, n);
        p.restriction->Mult(p.field, p.elementField);
        p.restriction->Mult(xa, p.elementAux);
        // The volume kernel adds to its outputs, so both are cleared for each direction.
        p.elementFieldOut = 0.0;
        p.elementAuxOut = 0.0;
        p.integrator->addMultTwoInput(p.elementField, p.elementAux, p.elementFieldOut, p.elementAuxOut);
        fem::Vector ra(residual.GetData() + p.offset, n);
        p.restriction->MultTranspose(p.elementAuxOut, p.auxOut);
        ra += p.auxOut;
        // auxOut is free again once its volume part has been added. The face term depends on the
        // fields but acts on the auxiliary rows.
        p.faceForm->Mult(p.field, p.auxOut);
        ra += p.auxOut;
        p.restriction->MultTranspose(p.elementFieldOut, p.fieldOut);
        // Adding keeps the curl and flux terms already in the field rows, and also the
        // contributions of earlier directions.
        p.support->scatterAdd(p.fieldOut.GetData(), residual.GetData(), componentSize, 6);
    }
}

// Must run between applyL, which overwrites residual, and the inverse mass, which these terms
// still need. Only the six field blocks are passed on, so conditions cannot reach the auxiliary
// rows here.
void MaxwellTimeDependentOperator::applyConditionSources(fem::Vector const& x) const {
    fem::Vector const xf(const_cast<double*>(x.GetData()), fieldSize);
    fem::Vector rf(residual.GetData(), fieldSize);
    if (lumpedPortGroup) lumpedPortGroup->apply(rf, xf);
    for (auto const& condition : model.getConditions())
        condition->addSource(rf, xf);
}

void MaxwellTimeDependentOperator::applyInverseMass(fem::Vector const& x, fem::Vector& y) const {
    // The stored diagonal covers the whole state, auxiliary blocks included, so this branch serves
    // both paths.
    if (lumpedMass) {
        int const n = x.Size();
        double const* d = inverseMassDiagonal.GetData();
        double const* xx = x.GetData();
        double* yy = y.GetData();
#pragma omp parallel for schedule(static)
        for (int i = 0; i < n; ++i)
            yy[i] = d[i] * xx[i];
        return;
    }
    if (expanded) {
        // The wide vectors can be reused here, since applyL has already compressed its result into
        // residual.
        expand(x, wideIn);
        applyManagerInverseMass(wideIn, wideOut);
        compress(wideOut, y);
        return;
    }
    fem::Vector const xm(const_cast<double*>(x.GetData()), managerSize);
    fem::Vector ym(y.GetData(), managerSize);
    applyManagerInverseMass(xm, ym);
    // The manager's part ends at managerSize, and on the fused path the layers' auxiliary entries
    // of y are written only here.
    for (FusedPmlVolume const& p : fusedPml) {
        int const n = p.support->getBlockSize();
        for (int c = 0; c < 6; ++c) {
            fem::Vector const xc(const_cast<double*>(x.GetData()) + p.offset + c * n, n);
            fem::Vector yc(y.GetData() + p.offset + c * n, n);
            p.inverseMass->Mult(xc, yc);
        }
    }
}

// Added after the inverse mass because the projection already gives nodal values of the rate, not
// integrals against test functions. Auxiliary blocks receive nothing.
void MaxwellTimeDependentOperator::addImpressedSources(fem::Vector& y) const {
    if (!model.hasSources()) return;
    EHCoefficient const sources(model.getSourceElectricEngine(), model.getSourceMagneticEngine());
    sourceBuffer.ProjectCoefficient(const_cast<EHCoefficient&>(sources));
    // Checked before the values reach y; the time goes along with them.
    model.requireFiniteSources(sourceBuffer, GetTime());
    fem::Vector yf(y.GetData(), fieldSize);
    yf += sourceBuffer;
}

void MaxwellTimeDependentOperator::Mult(fem::Vector const& x, fem::Vector& y) const {
    {
        PerformanceTracker scope("MaxwellOperator::applyL");
        applyL(x);
    }
    {
        PerformanceTracker scope("MaxwellOperator::conditionSources");
        applyConditionSources(x);
    }
    {
        PerformanceTracker scope("MaxwellOperator::inverseMass");
        applyInverseMass(residual, y);
    }
    {
        PerformanceTracker scope("MaxwellOperator::impressedSources");
        addImpressedSources(y);
    }
}

// The part of Mult that is linear in x: condition sources and impressed sources are left out, and
// the ports contribute only their operator.
void MaxwellTimeDependentOperator::applyLinear(fem::Vector const& x, fem::Vector& y) const {
    applyL(x);
    if (lumpedPortGroup) {
        // The sheets' conductance belongs to the linear operator (and so to the stable-step estimate).
        fem::Vector const xf(const_cast<double*>(x.GetData()), fieldSize);
        fem::Vector rf(residual.GetData(), fieldSize);
        lumpedPortGroup->applyOperator(rf, xf);
    }
    applyInverseMass(residual, y);
}

// The transpose of M⁻¹A is AᵀM⁻ᵀ, so the inverse mass comes first and the transposed operator
// second. The mass matrix is symmetric, so its plain Mult serves for the transpose.
void MaxwellTimeDependentOperator::MultTranspose(fem::Vector const& x, fem::Vector& y) const {
    FEM_VERIFY(fusedForm == nullptr && fusedPml.empty(),
               "MaxwellTimeDependentOperator::MultTranspose is not supported with the fused integrators.");
    if (expanded) {
        expand(x, wideIn);
        blockManager->getInverseMass()->Mult(wideIn, wideOut);
        // wideIn can take the result because its input has already been consumed by the inverse
        // mass.
        blockManager->getOperator()->MultTranspose(wideOut, wideIn);
        compress(wideIn, y);
        return;
    }
    blockManager->getInverseMass()->Mult(x, residual);
    blockManager->getOperator()->MultTranspose(residual, y);
}

// The time goes to the base class, which addImpressedSources reads through GetTime, to the model's
// context, and to the shared Time coefficient, so that all three agree at the next evaluation.
void MaxwellTimeDependentOperator::SetTime(double t) {
    fem::TimeDependentOperator::SetTime(t);
    if (timeContext) timeContext->localTime = t;
    if (publishedTime) publishedTime->setValue(t);
}

// Lends the shared Time coefficient to this model while a context is set; passing null gives it
// back. With the runner at 2.0 and the context at 1.4, the call stores 2.0 and publishes 1.4, and
// a later null call restores 2.0.
void MaxwellTimeDependentOperator::setTimeContext(ModelLocalTimeContext* context) {
    // The old value must be restored before the pointer is dropped. It also means that a second
    // call with a new context reads the runner's time below, not the previous model's local time.
    if (publishedTime) publishedTime->setValue(runnerTime);
    publishedTime.reset();
    timeContext = context;
    Simulation* simulation = Simulation::currentOrNull();
    CoefficientFunctionManager* manager = simulation ? simulation->getCoefficientManager() : nullptr;
    if (!context || !manager || !manager->hasCffScalar("Time")) return;
    // The cast gives null if the function named Time is of another type; nothing is published
    // then, but the context set above still follows SetTime.
    publishedTime = std::dynamic_pointer_cast<CffTime>(manager->getCffScalar("Time"));
    if (!publishedTime) return;
    fem::IsoparametricTransformation T;
    fem::IntegrationPoint ip;
    // The current time is read by evaluating the coefficient. Time does not vary in space, so a
    // default transformation and point are enough.
    runnerTime = const_cast<fem::Coefficient&>(*publishedTime->getEngine()).Eval(T, ip);
    publishedTime->setValue(context->localTime);
}

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell
