#pragma once
// The fixed order in which the model manager runs models and the coupling registry lists providers.
// It is keyed by a model's serialisation class name, so it does not depend on the order a script adds
// models in: lower numbers run first.
#include <string_view>

class ModelPriority {
public:
    /// Priority of a model's class name; an unknown name throws ApplicationException.
    static int getPriority(std::string_view name);
};
