/*
 * Reads and writes the string under one key, which load and save must keep identical.
 */
#include "Core/Serialization/Name.hpp"

#include "Core/Serialization/Properties.hpp"

Name::Name(const Properties& properties) {
    load(properties);
}

void Name::load(const Properties& properties) {
    properties.load(name_, "Name");
}

void Name::save(Properties& properties) const {
    properties.save("Name", name_);
}
