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
#include "Models/Electromagnetics/TimeDomainMaxwell/pml/TimeDomainMaxwellPmlMaterial.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/ports/LumpedPortCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/ports/LumpedPortGroup.hpp"
#include "Numerics/Solvers/DGLumpedMassInverseSolver.hpp"

#include <algorithm>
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

MaxwellTimeDependentOperator::MaxwellTimeDependentOperator(TimeDomainMaxwellModel const& model,
                                                           fem::Array<int> const& blockOffsets)
    : fem::TimeDependentOperator(blockOffsets.Last(), 0.0, fem::TimeDependentOperator::EXPLICIT),
      model(model) {
    residual.SetSize(blockOffsets.Last());
    fem::FiniteElementSpace& scalar = *model.getFESpaceComponent();
    fem::FiniteElementSpace& field = *model.getFESpace();
    fieldSize = 6 * scalar.GetTrueVSize();
    blockManager = std::make_unique<BlockWeakFormManager>(scalar, blockOffsets, AssemblyType::Partial);
    Marker const& marker = model.getMarker();

    bool fused = Parallel::GetNumProcesses() == 1 && !model.usesBlockPath();
    if (fused && !marker.coversFullMesh()) {
        Logger::log(Verbosity::INFO,
                    "TimeDomainMaxwell: the domain marker covers part of the mesh; the operator is "
                    "assembled on the block path, which honours it.");
        fused = false;
    }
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
        if (!fused || !layer) {
            material->attachForms(*blockManager, electricBlocks, magneticBlocks, model);
            continue;
        }
        layer->attachFusedResidual(*blockManager, electricBlocks, magneticBlocks, model);
        for (auto const& direction : layer->getFusedVolumeDirections()) {
            FusedPmlVolume entry;
            entry.integrator = std::make_unique<wf::DGMaxwellPmlVolumeIntegrator>(
                direction.normal, direction.decayRate, direction.driveVelocity);
            entry.integrator->AssemblePA(scalar);
            entry.faceForm = std::make_unique<fem::BilinearForm>(&field);
            entry.faceForm->SetAssemblyLevel(fem::AssemblyLevel::PARTIAL);
            entry.faceForm->AddInteriorFaceIntegrator(
                new wf::DGMaxwellPmlFaceIntegrator(direction.driveVelocity));
            entry.faceForm->Assemble(1);
            entry.offset = blockOffsets[direction.firstBlock];
            fem::Mesh const& mesh = *scalar.GetMesh();
            for (int e = 0; e < mesh.GetNE(); ++e)
                if (!layer->getMarker().contains(mesh.GetAttribute(e))) entry.outside.push_back(e);
            fusedPml.push_back(std::move(entry));
        }
    }

    // Conditions.
    std::vector<wf::DGMaxwellAbsorbingBoundaryIntegrator::Region> regions;
    auto pecInterior = std::make_shared<dgm::FaceSet>(), pecBoundary = std::make_shared<dgm::FaceSet>();
    for (auto const& condition : model.getConditions()) {
        auto const* absorbing = dynamic_cast<AbsorbingBoundaryTrait const*>(condition.get());
        bool const pec = dynamic_cast<PerfectElectricConductorCondition const*>(condition.get()) != nullptr;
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
                regions.push_back(
                    {std::move(Y), std::move(Z), std::make_shared<dgm::FaceSet const>(std::move(boundary))});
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
    if (fusedForm) fusedForm->Assemble();

    // Lumped ports, on both paths: one group of every port's sheet operator and source.
    std::vector<LumpedPortCondition const*> ports;
    for (auto const& condition : model.getConditions())
        if (auto const* port = dynamic_cast<LumpedPortCondition const*>(condition.get()))
            ports.push_back(port);
    if (!ports.empty()) lumpedPortGroup = std::make_unique<LumpedPortGroup>(ports);

    // Inverse masses: ε on the E blocks, μ on the H blocks; one solver per field.
    lumpedMass = model.getLumpedMass();
    auto const inverseE = makeInverseMassSolver(
        scalar, std::make_shared<CffElectricPermittivity::CffEngine const>(model), lumpedMass);
    auto const inverseH = makeInverseMassSolver(
        scalar, std::make_shared<CffMagneticPermeability::CffEngine const>(model), lumpedMass);
    for (int i = 0; i < 3; ++i) {
        blockManager->setInverseMass(electricBlocks[i], inverseE);
        blockManager->setInverseMass(magneticBlocks[i], inverseH);
    }
    blockManager->assemble();
    if (lumpedMass) {
        fem::Vector ones(blockOffsets.Last());
        ones = 1.0;
        inverseMassDiagonal.SetSize(blockOffsets.Last());
        blockManager->getInverseMass()->Mult(ones, inverseMassDiagonal);
    }
    sourceBuffer.SetSpace(&field);
    if (!fusedPml.empty()) {
        elementRestriction = field.GetElementRestriction(fem::ElementDofOrdering::LEXICOGRAPHIC);
        int const height = elementRestriction->Height();
        for (fem::Vector* v : {&elementFieldIn, &elementAuxIn, &elementFieldOut, &elementAuxOut})
            v->SetSize(height);
        for (fem::Vector* v : {&fieldOut, &auxOut, &faceOut})
            v->SetSize(fieldSize);
    }
}

MaxwellTimeDependentOperator::~MaxwellTimeDependentOperator() = default;

MaxwellTimeDependentOperator::FusedPmlVolume::FusedPmlVolume() = default;
MaxwellTimeDependentOperator::FusedPmlVolume::FusedPmlVolume(FusedPmlVolume&&) noexcept = default;
MaxwellTimeDependentOperator::FusedPmlVolume::~FusedPmlVolume() = default;

void MaxwellTimeDependentOperator::assembleInteriorFlux(FieldBlock e, FieldBlock h, Marker const& marker) {
    addFaceGroup(*blockManager, e, h, -1.0, marker, std::make_shared<CffAdmittance::CffEngine const>(model),
                 nullptr);
    addFaceGroup(*blockManager, h, e, +1.0, marker, std::make_shared<CffImpedance::CffEngine const>(model),
                 nullptr);
}

void MaxwellTimeDependentOperator::applyL(fem::Vector const& x) const {
    blockManager->getOperator()->Mult(x, residual);
    if (fusedForm) {
        fem::Vector const xf(const_cast<double*>(x.GetData()), fieldSize);
        fem::Vector rf(residual.GetData(), fieldSize);
        fusedOutput.SetSize(fieldSize);
        fusedForm->Mult(xf, fusedOutput);
        rf += fusedOutput;
    }
    applyFusedPml(x);
}

void MaxwellTimeDependentOperator::applyFusedPml(fem::Vector const& x) const {
    if (fusedPml.empty()) return;
    fem::Vector const xf(const_cast<double*>(x.GetData()), fieldSize);
    elementRestriction->Mult(xf, elementFieldIn);
    elementFieldOut = 0.0;
    for (FusedPmlVolume const& p : fusedPml) {
        fem::Vector const xa(const_cast<double*>(x.GetData()) + p.offset, fieldSize);
        elementRestriction->Mult(xa, elementAuxIn);
        int const chunk = elementAuxIn.Size() / std::max(1, model.getFESpace()->GetNE());
        double* in = elementAuxIn.GetData();
        for (int e : p.outside)
            std::fill(in + static_cast<std::ptrdiff_t>(e) * chunk,
                      in + static_cast<std::ptrdiff_t>(e + 1) * chunk, 0.0);
        elementAuxOut = 0.0;
        p.integrator->addMultTwoInput(elementFieldIn, elementAuxIn, elementFieldOut, elementAuxOut);
        fem::Vector ra(residual.GetData() + p.offset, fieldSize);
        elementRestriction->MultTranspose(elementAuxOut, auxOut);
        ra += auxOut;
        p.faceForm->Mult(xf, faceOut);
        ra += faceOut;
    }
    elementRestriction->MultTranspose(elementFieldOut, fieldOut);
    fem::Vector rf(residual.GetData(), fieldSize);
    rf += fieldOut;
}

void MaxwellTimeDependentOperator::applyConditionSources(fem::Vector const& x) const {
    fem::Vector const xf(const_cast<double*>(x.GetData()), fieldSize);
    fem::Vector rf(residual.GetData(), fieldSize);
    if (lumpedPortGroup) lumpedPortGroup->apply(rf, xf);
    for (auto const& condition : model.getConditions())
        condition->addSource(rf, xf);
}

void MaxwellTimeDependentOperator::applyInverseMass(fem::Vector const& x, fem::Vector& y) const {
    if (!lumpedMass) {
        blockManager->getInverseMass()->Mult(x, y);
        return;
    }
    int const n = x.Size();
    double const* d = inverseMassDiagonal.GetData();
    double const* xx = x.GetData();
    double* yy = y.GetData();
#pragma omp parallel for schedule(static)
    for (int i = 0; i < n; ++i)
        yy[i] = d[i] * xx[i];
}

void MaxwellTimeDependentOperator::addImpressedSources(fem::Vector& y) const {
    if (!model.hasSources()) return;
    EHCoefficient const sources(model.getSourceElectricEngine(), model.getSourceMagneticEngine());
    sourceBuffer.ProjectCoefficient(const_cast<EHCoefficient&>(sources));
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

void MaxwellTimeDependentOperator::MultTranspose(fem::Vector const& x, fem::Vector& y) const {
    FEM_VERIFY(fusedForm == nullptr,
               "MaxwellTimeDependentOperator::MultTranspose is not supported with the fused integrators.");
    blockManager->getInverseMass()->Mult(x, residual);
    blockManager->getOperator()->MultTranspose(residual, y);
}

void MaxwellTimeDependentOperator::SetTime(double t) {
    fem::TimeDependentOperator::SetTime(t);
    if (timeContext) timeContext->localTime = t;
    if (publishedTime) publishedTime->setValue(t);
}

void MaxwellTimeDependentOperator::setTimeContext(ModelLocalTimeContext* context) {
    if (publishedTime) publishedTime->setValue(runnerTime);
    publishedTime.reset();
    timeContext = context;
    Simulation* simulation = Simulation::getInstance();
    CoefficientFunctionManager* manager = simulation ? simulation->getCoefficientManager() : nullptr;
    if (!context || !manager || !manager->hasCffScalar("Time")) return;
    publishedTime = std::dynamic_pointer_cast<CffTime>(manager->getCffScalar("Time"));
    if (!publishedTime) return;
    fem::IsoparametricTransformation T;
    fem::IntegrationPoint ip;
    runnerTime = const_cast<fem::Coefficient&>(*publishedTime->getEngine()).Eval(T, ip);
    publishedTime->setValue(context->localTime);
}

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell
