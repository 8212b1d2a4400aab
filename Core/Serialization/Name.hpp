/*
 * Holds one string, handed in or loaded from a Properties, and serves it read-only.
 */
#pragma once
// Name: a persistent user-given name, saved under "Name".
#include "Core/Serialization/NameTrait.hpp"
#include "Core/Serialization/SerializationTrait.hpp"

#include <string>

class Name : public NameTrait, public SerializationTrait {
public:
    Name() = default;
    explicit Name(std::string name) : name_(std::move(name)) {}
    explicit Name(const Properties& properties);
    ~Name() override = default;

    // The view points into name_, so a later load, assignment or destruction invalidates it.
    std::string_view getName() const override { return name_; }
    void load(const Properties& properties) override;
    void save(Properties& properties) const override;

private:
    std::string name_;
};
