/*
 * Keeps a process-wide list of live objects that the constructors fill and the destructor trims,
 * and walks it once to configure them. A flag marks the walk, during which entries are nulled
 * rather than erased.
 */
#include "Base/Traits/ConfigureAfterRestoreTrait.hpp"

#include <algorithm>
#include <vector>

namespace {
std::vector<ConfigureAfterRestoreTrait*> instances;
bool is_configuring = false;
} // namespace

ConfigureAfterRestoreTrait::ConfigureAfterRestoreTrait(ConfigureAfterRestoreTrait& /*self*/) {
    instances.push_back(this);
}

ConfigureAfterRestoreTrait::ConfigureAfterRestoreTrait(const ConfigureAfterRestoreTrait& /*other*/) {
    instances.push_back(this);
}

ConfigureAfterRestoreTrait::~ConfigureAfterRestoreTrait() {
    if (is_configuring) {
        // Keep positions so the walk in progress skips this entry.
        std::replace(instances.begin(), instances.end(), this,
                     static_cast<ConfigureAfterRestoreTrait*>(nullptr));
    } else {
        std::erase(instances, this);
    }
}

void ConfigureAfterRestoreTrait::forgetRegistered() {
    // Clearing during a walk would drop the entries still waiting to be configured.
    if (!is_configuring) instances.clear();
}

void ConfigureAfterRestoreTrait::configureAllAfterRestore() {
    // The destructor resets the state on normal return and when configureAfterRestore throws.
    struct Finish {
        ~Finish() {
            is_configuring = false;
            instances.clear();
        }
    } finish;
    is_configuring = true;
    // Indexing and rereading the size keep the walk valid when a new registration reallocates the
    // vector.
    for (std::size_t i = 0; i < instances.size(); ++i)
        if (instances[i]) instances[i]->configureAfterRestore();
}
