#pragma once
// SerializationTrait: what every persistent object implements to be written to and read from
// a Properties.
class Properties;

class SerializationTrait {
public:
    virtual void load(const Properties& properties) = 0;
    virtual void save(Properties& properties) const = 0;
    virtual ~SerializationTrait() = default;
};
