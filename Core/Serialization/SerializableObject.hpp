#pragma once
// SerializableObject: base of every class the serialization factory can create. It keeps the
// factory key of the concrete class, which that class writes under "ClassName" when it saves.
#include <string>
#include <string_view>

class Properties;

class SerializableObject {
public:
    explicit SerializableObject(std::string_view className) : className_(className) {}
    /// The deriving class reads the properties; this base only keeps the key.
    SerializableObject(std::string_view className, const Properties& /*properties*/)
        : className_(className) {}
    virtual ~SerializableObject() = default;

    const std::string& getClassName() const { return className_; }

private:
    std::string className_;
};
