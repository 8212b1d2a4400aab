#pragma once
// An environment variable set for a test's scope (e.g. OSTREL_HYPRE_RANKS), its old value put back
// when the scope ends.
#include <cstdlib>
#include <optional>
#include <string>

namespace ostrel::test {

class ScopedEnv {
public:
    /// Sets `name` to `value`, or unsets it when `value` is null.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = std::string(old);
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

} // namespace ostrel::test
