#include "Core/Serialization/Serialization.hpp"

Serialization::Serialization() {
    creators_.max_load_factor(1.0f);
}

Serialization& Serialization::getInstance() {
    static Serialization instance;
    return instance;
}

bool Serialization::registerClass(std::string_view key, Creator creator) {
    if (creators_.contains(key))
        throw ApplicationException("Class \"{}\" has already been registered with the serialization factory.",
                                   key);
    creators_.emplace(key, std::move(creator));
    return true;
}

std::shared_ptr<SerializableObject> Serialization::create(const std::string& key,
                                                          const Properties& properties) {
    const auto& creators = getInstance().creators_;
    const auto found = creators.find(std::string_view(key));
    if (found == creators.end())
        throw ApplicationException("Unknown class name encountered during deserialization: \"{}\".", key);
    return found->second(properties);
}

bool Serialization::isRegistered(std::string_view key) {
    return getInstance().creators_.contains(key);
}
