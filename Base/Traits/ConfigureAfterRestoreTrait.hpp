#pragma once
// ConfigureAfterRestoreTrait: objects that refer to other objects of the simulation by name (a
// monitor names its report) and so can only resolve those references once a whole saved
// simulation has been restored. Constructing such an object registers it; after a restore the
// simulation calls configureAllAfterRestore, which asks every registered object to configure
// itself and then empties the registry. Destroying an object removes it, also mid-walk.
class ConfigureAfterRestoreTrait {
public:
    /// Registers the object being constructed; users pass `*this`.
    explicit ConfigureAfterRestoreTrait(ConfigureAfterRestoreTrait& self);
    /// A copy is a further object and is registered as well.
    ConfigureAfterRestoreTrait(const ConfigureAfterRestoreTrait& other);
    ConfigureAfterRestoreTrait& operator=(const ConfigureAfterRestoreTrait&) { return *this; }
    virtual ~ConfigureAfterRestoreTrait();

    /// Resolves the object's references by name.
    virtual void configureAfterRestore() = 0;

    /// Configures every registered object in registration order (also those registered during
    /// the walk), then empties the registry, also when one of them throws.
    static void configureAllAfterRestore();
    /// Empties the registry without configuring anyone. A load calls it before it restores, so that
    /// only the objects it makes resolve their names in the loaded tree: one a script made for the
    /// tree the load replaces keeps what it found when it was made.
    static void forgetRegistered();
};
