// What PrivateDev() and PrivateSysClass() share: a system folder covered by
// a tmpfs of the sandbox's own, once per mount namespace, with chosen
// entries of the original bound back.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>

namespace sandbox::view {

// Runs a set-up once per mount namespace. A forked sandbox starts from its
// parent's memory, so it remembers the namespace rather than a plain flag.
class OncePerMountNamespace {
public:
    // Runs `make` unless it succeeded in this mount namespace already.
    void Run(const std::function<bool()>& make);

private:
    std::mutex mutex_;
    ino_t made_in_ = 0;
};

// mount(2), or a test failure that names `who`.
bool Mount(const char* who, const char* source, const char* target, const char* type, unsigned long flags,
           const char* options);

// Covers `folder` with a tmpfs called `name`, then calls `restore` with the
// path where the original folder can still be reached until it returns.
// Whether the tmpfs was mounted.
bool Cover(const char* who, const std::string& folder, const char* name, const char* options,
           const std::function<void(const std::string& original)>& restore);

} // namespace sandbox::view
