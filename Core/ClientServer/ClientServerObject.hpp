#pragma once
// Objects a server client can address. Each ClientServerObject receives a process-unique number
// when it is constructed (never reused, never read back from saved data) and is entered in the
// ClientServerObjectRegistry, through which the local server finds it from a request. An object
// may describe an editing form for itself, a PropertiesPanel (see PropertiesPanel.hpp).
#include "Core/ClientServer/PropertiesPanel.hpp"
#include "Core/Serialization/SerializationTrait.hpp"

#include <cstdint>
#include <string>

class UniqueObjectIdentifier {
public:
    /// A fresh identifier: 1 for the first object of the process, then 2, 3, ...
    UniqueObjectIdentifier();
    /// The unsigned member "ID".
    explicit UniqueObjectIdentifier(const Properties& properties);
    /// A decimal text (std::stoull's errors pass through).
    explicit UniqueObjectIdentifier(const std::string& text);
    explicit UniqueObjectIdentifier(std::uint64_t id) : id_(id) {}

    std::uint64_t getUniqueId() const { return id_; }

private:
    std::uint64_t id_;
};

/// Objects that describe an editing form of themselves.
class UserInterfacePropertiesPanelTrait {
public:
    virtual ~UserInterfacePropertiesPanelTrait() = default;
    /// An empty panel unless the object describes one.
    virtual PropertiesPanel getPropertiesPanel() const { return PropertiesPanel(""); }
    virtual bool isPropertiesPanelVisible() const { return false; }
};

class ClientServerObject : public SerializationTrait,
                           public UserInterfacePropertiesPanelTrait,
                           public UniqueObjectIdentifier {
public:
    ClientServerObject();
    /// A copy is a new object: it gets its own identifier and registry entry.
    ClientServerObject(const ClientServerObject& other);
    ClientServerObject& operator=(const ClientServerObject&) { return *this; }
    ~ClientServerObject() override;

    /// The identifier is never taken from saved data.
    void load(const Properties& properties) override;
    /// A client's edit (the server's POST "/update"): `changes` holds "ID" and the properties to set. Only
    /// the properties the object's panel offers for editing (its number fields and toggles) are taken; any other is refused before anything
    /// changes (std::invalid_argument naming the property and its value). The taken ones go, over the
    /// object's saved properties, through its load, which checks them as a restore does; a refused value
    /// leaves the object as it was, and so does a property that load does not change.
    virtual void update(const Properties& changes);
    /// Writes the identifier under "ID".
    void save(Properties& properties) const override;
};

/// The objects a client can reach, by identifier. Entries are removed when their objects are
/// destroyed, so a lookup never reaches a destroyed object.
class ClientServerObjectRegistry {
public:
    /// Enters the object; an identifier already present keeps its first object.
    static void registerObject(ClientServerObject& object);
    /// The registered object; std::out_of_range for an identifier not (or no longer) registered.
    static ClientServerObject& getObject(const UniqueObjectIdentifier& id);
    /// Removes the entry of this object, if it is the one registered under its identifier.
    static void unregisterObject(const ClientServerObject& object);
};
