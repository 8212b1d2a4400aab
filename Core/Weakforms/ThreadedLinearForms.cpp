// The threaded load assembly of the weak-form manager.
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Machine/ThreadedFill.hpp"
#include "Core/Machine/Threads.hpp"
#include "Core/Mesh/CheckMesh.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Fem/fem/doftrans.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/general/huge_pages.hpp"
#include "Fem/mesh/mesh.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace WeakFormManager_detail {

namespace {
// Releases an array made by fem::AllocateHugeArray with its size.
struct HugeArrayDeleter {
    std::size_t count;
    void operator()(std::int64_t* p) const { fem::FreeHugeArray(p, count); }
};
} // namespace

void WeakFormManagerBase<NumberType::Real>::assembleThreadedLinearForms() {
    if (threadedLinearForms.empty()) return;
    PerformanceTracker scope("WeakFormManager::Linear::AssembleThreaded");

    fem::Mesh& mesh = *space->GetMesh();
    const int elements = mesh.GetNE();
    // The effective-order cache fills itself on first use; fill it here, not from the threads.
    if (elements > 0 && mesh.GetNodes() != nullptr) ostrel::cachedEffectiveOrderW(mesh, 0);

    const std::size_t forms = threadedLinearForms.size();
    // The markers build their arrays on first use: do it on this thread.
    std::vector<const fem::Array<int>*> markers(forms);
    for (std::size_t k = 0; k < forms; ++k)
        markers[k] = &threadedLinearForms[k]->getMarker().getMarker();

    struct ThreadState {
        std::vector<LinearFormTrait::ThreadLocalIntegrator> integrators;
        fem::IsoparametricTransformation transformation;
        fem::DofTransformation dofTransformation;
        fem::Array<int> dofs;
        fem::Vector vector;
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

    // Where each element's dofs and values go in two flat arrays (the values of its forms one after the
    // other), made by the threads: one allocation each instead of a few per element, and none for the
    // elements no form covers.
    const auto n = static_cast<std::size_t>(std::max(elements, 0));
    // Every entry after the first is written by the threads, which so also map its pages.
    const std::unique_ptr<std::int64_t[], HugeArrayDeleter> owned(fem::AllocateHugeArray<std::int64_t>(n + 1),
                                                                  HugeArrayDeleter{n + 1});
    std::int64_t* const first = owned.get();
    first[0] = 0;
    const int vdim = space->GetVDim();
    ostrel::Threads::for_each_block(
        elements, [] { return 0; },
        [&](int&, std::int64_t begin, std::int64_t end) {
            for (std::int64_t e = begin; e < end; ++e) {
                const int attribute = mesh.GetAttribute(static_cast<int>(e));
                bool any = false;
                for (std::size_t k = 0; k < forms && !any; ++k)
                    any = applies(k, attribute);
                first[std::size_t(e) + 1] = any ? space->GetFE(static_cast<int>(e))->GetDof() * vdim : 0;
            }
        });
    // The elements some form covers, in order: the threads share them out, not the mesh's whole range,
    // where a load on one region (a coil) would leave most blocks empty and a few threads with all of it.
    std::vector<int> covered;
    for (std::size_t e = 0; e < n; ++e) {
        if (first[e + 1] != 0) covered.push_back(static_cast<int>(e));
        first[e + 1] += first[e];
    }
    const auto total = static_cast<std::size_t>(first[n]);
    struct Flat {
        int* dofs;
        double* values;
        std::size_t count, forms;
        ~Flat() {
            fem::FreeHugeArray(dofs, count);
            fem::FreeHugeArray(values, count * forms);
        }
    } flat{fem::AllocateHugeArray<int>(total), nullptr, total, forms};
    flat.values = fem::AllocateHugeArray<double>(total * forms);

    // A covered element's work is worth its values (each a sum over the rule's points), not one unit.
    const auto coveredCount = static_cast<std::int64_t>(covered.size());
    const int blocks = ostrel::Threads::block_count(coveredCount);
    const auto element = [&](ThreadState& state, int e) {
        const std::int64_t at = first[std::size_t(e)];
        const int count = static_cast<int>(first[std::size_t(e) + 1] - at);
        const int attribute = mesh.GetAttribute(e);
        space->GetElementVDofs(e, state.dofs, state.dofTransformation);
        if (state.dofs.Size() != count)
            throw std::runtime_error(
                fmt::format("WeakFormManager: element {} has {} dofs where its finite element has {}.", e,
                            state.dofs.Size(), count));
        std::copy(state.dofs.begin(), state.dofs.end(), flat.dofs + at);
        mesh.GetElementTransformation(e, &state.transformation);
        const fem::FiniteElement& fe = *space->GetFE(e);
        for (std::size_t k = 0; k < forms; ++k) {
            if (!applies(k, attribute)) continue;
            fem::Vector& vector = state.vector;
            state.integrators[k].integrator->AssembleRHSElementVect(fe, state.transformation, vector);
            state.dofTransformation.TransformDual(vector);
            if (vector.Size() < count)
                throw std::runtime_error(fmt::format(
                    "WeakFormManager: the threaded load '{}' gave {} values on element {} of {} dofs.",
                    threadedLinearForms[k]->getName(), vector.Size(), e, count));
            std::copy(vector.GetData(), vector.GetData() + count,
                      flat.values + std::size_t(at) * forms + k * std::size_t(count));
        }
    };
    ostrel::Threads::for_each_chunk_of_work(
        blocks, static_cast<std::int64_t>(total * forms), makeState, [&](ThreadState& state, int b) {
            const auto [begin, end] = ostrel::Threads::block_range(coveredCount, blocks, b);
            for (std::int64_t i = begin; i < end; ++i)
                element(state, covered[std::size_t(i)]);
        });

    // Summed element after element, form after form, whatever the threads: the same vector on any number.
    // Zeroed on the threads, which map its pages (huge ones where the kernel has them), before the one
    // that sums writes into it.
    fem::Vector sum(linearForm->Size());
    fem::AdviseHugePages(sum.GetData(), sizeof(double) * std::size_t(sum.Size()));
    ostrel::Threads::zeroOnThreads(sum, sum.Size());
    for (const int e : covered) {
        const std::int64_t at = first[std::size_t(e)];
        const int count = static_cast<int>(first[std::size_t(e) + 1] - at);
        const fem::Array<int> dofs(flat.dofs + at, count);
        const int attribute = mesh.GetAttribute(e);
        for (std::size_t k = 0; k < forms; ++k)
            if (applies(k, attribute))
                sum.AddElementVector(dofs, flat.values + std::size_t(at) * forms + k * std::size_t(count));
    }
    *linearForm += sum;
}

} // namespace WeakFormManager_detail
