#pragma once
// NonCopyableTrait: deriving from it makes a class impossible to copy or copy-assign.
class NonCopyableTrait {
public:
    NonCopyableTrait() = default;
    NonCopyableTrait(const NonCopyableTrait&) = delete;
    NonCopyableTrait& operator=(const NonCopyableTrait&) = delete;

protected:
    ~NonCopyableTrait() = default;
};
