#pragma once
// NameTrait: anything that has a user-given name.
#include <string_view>

class NameTrait {
public:
    virtual ~NameTrait() = default;
    virtual std::string_view getName() const = 0;
};
