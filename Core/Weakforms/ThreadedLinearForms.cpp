// The threaded load assembly of the weak-form manager.
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Machine/Threads.hpp"
#include "Core/Mesh/CheckMesh.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Fem/fem/doftrans.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/mesh/mesh.hpp"

#include <vector>

namespace WeakFormManager_detail {

void WeakFormManagerBase<NumberType::Real>::assembleThreadedLinearForms() {
    if (threadedLinearForms.empty()) return;
    PerformanceTracker scope("WeakFormManager::Linear::AssembleThreaded");

    fem::Mesh& mesh = *space->GetMesh();
    const int elements = mesh.GetNE();
    // The effective-order cache fills itself on first use; fill it here, not from the threads.
    if (elements > 0 && mesh.GetNodes() != nullptr) ostrel::cachedEffectiveOrderW(mesh, 0);

    const std::size_t forms = threadedLinearForms.size();
    std::vector<fem::Array<int>> elementDofs(static_cast<std::size_t>(std::max(elements, 0)));
    std::vector<std::vector<fem::Vector>> elementVectors(elementDofs.size(), std::vector<fem::Vector>(forms));
    // The markers build their arrays on first use: do it on this thread.
    std::vector<const fem::Array<int>*> markers(forms);
    for (std::size_t k = 0; k < forms; ++k)
        markers[k] = &threadedLinearForms[k]->getMarker().getMarker();

    struct ThreadState {
        std::vector<LinearFormTrait::ThreadLocalIntegrator> integrators;
        fem::IsoparametricTransformation transformation;
        fem::DofTransformation dofTransformation;
    };
    auto makeState = [&] {
        ThreadState state;
        state.integrators.reserve(forms);
        for (const auto& form : threadedLinearForms) {
            auto local = form->makeThreadLocalIntegrator();
            if (!local || !local->integrator)
                throw std::runtime_error(
                    fmt::format("WeakFormManager: the threaded load '{}' gave no thread-local integrator.",
                                form->getName()));
            state.integrators.push_back(std::move(*local));
        }
        return state;
    };
    auto applies = [&](std::size_t k, int attribute) {
        const fem::Array<int>& marker = *markers[k];
        return marker.Size() == 0 ||
               (attribute >= 1 && attribute <= marker.Size() && marker[attribute - 1] == 1);
    };

    ostrel::Threads::blocked_for(elements, makeState, [&](ThreadState& state, std::int64_t index) {
        const int e = static_cast<int>(index);
        const int attribute = mesh.GetAttribute(e);
        bool any = false;
        for (std::size_t k = 0; k < forms && !any; ++k)
            any = applies(k, attribute);
        if (!any) return;

        auto& dofs = elementDofs[static_cast<std::size_t>(e)];
        space->GetElementVDofs(e, dofs, state.dofTransformation);
        mesh.GetElementTransformation(e, &state.transformation);
        const fem::FiniteElement& fe = *space->GetFE(e);
        for (std::size_t k = 0; k < forms; ++k) {
            if (!applies(k, attribute)) continue;
            fem::Vector& vector = elementVectors[static_cast<std::size_t>(e)][k];
            state.integrators[k].integrator->AssembleRHSElementVect(fe, state.transformation, vector);
            state.dofTransformation.TransformDual(vector);
        }
    });

    fem::Vector sum(linearForm->Size());
    sum = 0.0;
    for (std::size_t e = 0; e < elementDofs.size(); ++e)
        for (std::size_t k = 0; k < forms; ++k)
            if (elementVectors[e][k].Size() > 0) sum.AddElementVector(elementDofs[e], elementVectors[e][k]);
    *linearForm += sum;
}

} // namespace WeakFormManager_detail
