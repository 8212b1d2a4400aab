/*
 * Carries a mesh change through a group of fields in a fixed order: check the request, copy the
 * old values a transfer will need, update each distinct space once, bring the values across while
 * applying each field's policy, and last fill the transferred fields from the copies. The copies
 * have to come before the space updates, because afterwards the fields' own values no longer
 * belong to the previous geometry. What happens to a field is looked up per event in its policy,
 * with a default where no entry exists.
 */
#include "Core/Mesh/MeshChange.hpp"

#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/SubDomainTransfer.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace ostrel {

void MeshChangeFieldPolicy::set(MeshChangeEvent event, MeshChangeAction action, std::function<void()> callback) {
    actions[event] = action;
    // An empty callback leaves an earlier one stored: after set(Refine, Callback, f) and
    // set(Refine, Zero), a later set(Refine, Callback) runs f again.
    if (callback) callbacks[event] = std::move(callback);
}

MeshChangeAction MeshChangeFieldPolicy::action(MeshChangeEvent event) const {
    const auto it = actions.find(event);
    if (it != actions.end()) return it->second;
    return event == MeshChangeEvent::Replace || event == MeshChangeEvent::PartialReplace ? MeshChangeAction::Zero
                                                                                         : MeshChangeAction::Keep;
}

namespace {

// The grid function points to the space, so it is declared after it: members are destroyed in
// reverse order, and the space outlives its user.
struct FieldSnapshot {
    MeshManagedField* field = nullptr;
    std::unique_ptr<fem::FiniteElementSpace> space;
    std::unique_ptr<fem::GridFunction> grid_function;
};

/// Tells every collected space that its updates are finished, also when a step throws.
struct FinishUpdates {
    // Held by reference, so the vector must outlive this guard.
    std::vector<fem::FiniteElementSpace*>& spaces;
    ~FinishUpdates() {
        for (fem::FiniteElementSpace* space : spaces)
            space->UpdatesFinished();
    }
};

} // namespace

void applyMeshChange(MeshChangeEvent event, const MeshChangeContext& context,
                     std::initializer_list<MeshManagedField*> fields) {
    // Everything that can be refused is checked before any space or value changes.
    const MeshChangePartialReplaceContext* partial = nullptr;
    bool wants_transfer = false;
    for (MeshManagedField* field : fields) {
        if (!field) throw std::invalid_argument("applyMeshChange: a field in the list is null.");
        const auto& actions = field->meshChangePolicy().actions;
        const auto it = actions.find(event);
        // Looking at the stored entries alone is enough here, since the default action is Keep or
        // Zero and never SubdomainTransfer.
        if (it == actions.end() || it->second != MeshChangeAction::SubdomainTransfer) continue;
        if (!field->meshManagedRealGridFunction())
            throw std::runtime_error("applyMeshChange: SubdomainTransfer is only supported for real fields.");
        wants_transfer = true;
    }
    if (wants_transfer) {
        // One context serves all fields, so a single cast settles it; a plain context gives null
        // and is refused below.
        partial = dynamic_cast<const MeshChangePartialReplaceContext*>(&context);
        if (!partial || !partial->transfer)
            throw std::runtime_error(
                fmt::format("applyMeshChange: SubdomainTransfer needs a partial-replace context carrying a "
                            "sub-domain transfer (event {}); nothing was changed.",
                            static_cast<int>(event)));
    }
    if ((event == MeshChangeEvent::Replace || event == MeshChangeEvent::PartialReplace) && !context.mesh)
        throw std::invalid_argument("applyMeshChange: the context carries no mesh.");

    std::vector<FieldSnapshot> snapshots;
    for (MeshManagedField* field : fields) {
        const auto& actions = field->meshChangePolicy().actions;
        const auto it = actions.find(event);
        if (it == actions.end() || it->second != MeshChangeAction::SubdomainTransfer) continue;
        fem::GridFunction* gf = field->meshManagedRealGridFunction();
        FieldSnapshot snapshot;
        snapshot.field = field;
        // The copied space numbers its dofs on the previous geometry the values belong to.
        snapshot.space = std::make_unique<fem::FiniteElementSpace>(
            *field->meshManagedSpace(), const_cast<fem::Mesh*>(partial->previous_mesh), nullptr);
        // The copied values would still refer to the field's live space, which is about to change,
        // so they are re-pointed to the copied one.
        snapshot.grid_function = std::make_unique<fem::GridFunction>(*gf);
        snapshot.grid_function->SetSpace(snapshot.space.get());
        snapshots.push_back(std::move(snapshot));
    }

    std::vector<fem::FiniteElementSpace*> spaces;
    for (MeshManagedField* field : fields) {
        fem::FiniteElementSpace* space = field->meshManagedSpace();
        // Fields may share a space: three fields built on two spaces leave two entries here, in
        // first-seen order.
        if (std::find(spaces.begin(), spaces.end(), space) == spaces.end()) spaces.push_back(space);
    }
    // Set up before the first update so that a throw further down still reaches it; on a normal
    // return it runs after the transfers.
    FinishUpdates finish{spaces};
    // The pointer has to be exchanged before Update, which rebuilds the space from the mesh it
    // points to. Refine and Rebalance leave the pointer alone.
    if (event == MeshChangeEvent::Replace || event == MeshChangeEvent::PartialReplace) {
        fem::Mesh* mesh = context.mesh->getParMesh();
        for (fem::FiniteElementSpace* space : spaces)
            space->UpdateMeshPointer(mesh);
    }
    for (fem::FiniteElementSpace* space : spaces)
        space->Update(true, event == MeshChangeEvent::Replace);
    for (MeshManagedField* field : fields) {
        // The values move to the updated space before the action runs, so zeroing and callbacks
        // work on the new size. Both happen field by field: when a callback runs, fields later in
        // the list have not been brought across yet.
        field->meshManagedUpdate();
        MeshChangeFieldPolicy& policy = field->meshChangePolicy();
        switch (policy.action(event)) {
        case MeshChangeAction::Zero:
            field->meshManagedZero();
            break;
        case MeshChangeAction::Callback: {
            const auto it = policy.callbacks.find(event);
            // A Callback action with no stored function does nothing.
            if (it != policy.callbacks.end()) it->second();
            break;
        }
        case MeshChangeAction::Keep:
        case MeshChangeAction::SubdomainTransfer:
            break;
        }
    }
    for (FieldSnapshot& snapshot : snapshots) {
        // Zeroing first means that any value the transfer does not write is 0 instead of a
        // leftover. A snapshot exists only if the checks above found a transfer, so partial is not
        // null here.
        snapshot.field->meshManagedZero();
        partial->transfer->Transfer(*snapshot.grid_function, *snapshot.field->meshManagedRealGridFunction());
    }
}

} // namespace ostrel
