#include "Core/ClientServer/ClientServerObject.hpp"

#include "Core/Common/Assert.hpp"
#include "Core/Serialization/Properties.hpp"

#include <atomic>
#include <limits>
#include <mutex>
#include <unordered_map>

namespace {
// Objects are made on the script thread while the local server's handlers look them up on theirs.
std::atomic<std::uint64_t> unique_counter = 0;
std::mutex objects_mutex;

std::unordered_map<std::uint64_t, ClientServerObject*>& objects() {
    static std::unordered_map<std::uint64_t, ClientServerObject*> objects_ = [] {
        std::unordered_map<std::uint64_t, ClientServerObject*> map;
        map.max_load_factor(1.0f);
        return map;
    }();
    return objects_;
}

std::uint64_t fresh_identifier() {
    const std::uint64_t id = ++unique_counter;
    assert_with_message(id != std::numeric_limits<std::uint64_t>::max(),
                        "UniqueObjectIdentifier: unique_counter has reached its maximum value");
    return id;
}
} // namespace

UniqueObjectIdentifier::UniqueObjectIdentifier() : id_(fresh_identifier()) {}

UniqueObjectIdentifier::UniqueObjectIdentifier(const Properties& properties) : id_(0) {
    properties.load(id_, "ID");
}

UniqueObjectIdentifier::UniqueObjectIdentifier(const std::string& text)
    : id_(std::stoull(text, nullptr, 10)) {}

ClientServerObject::ClientServerObject() {
    ClientServerObjectRegistry::registerObject(*this);
}

ClientServerObject::ClientServerObject(const ClientServerObject& other)
    : SerializationTrait(other), UserInterfacePropertiesPanelTrait(other), UniqueObjectIdentifier() {
    ClientServerObjectRegistry::registerObject(*this);
}

ClientServerObject::~ClientServerObject() {
    ClientServerObjectRegistry::unregisterObject(*this);
}

void ClientServerObject::load(const Properties& /*properties*/) {}

void ClientServerObject::save(Properties& properties) const {
    properties.save("ID", getUniqueId());
}

void ClientServerObjectRegistry::registerObject(ClientServerObject& object) {
    std::lock_guard guard(objects_mutex);
    objects().emplace(object.getUniqueId(), &object);
}

ClientServerObject& ClientServerObjectRegistry::getObject(const UniqueObjectIdentifier& id) {
    std::lock_guard guard(objects_mutex);
    return *objects().at(id.getUniqueId());
}

void ClientServerObjectRegistry::unregisterObject(const ClientServerObject& object) {
    std::lock_guard guard(objects_mutex);
    auto& map = objects();
    const auto found = map.find(object.getUniqueId());
    if (found != map.end() && found->second == &object) map.erase(found);
}
