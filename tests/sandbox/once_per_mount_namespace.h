// Set-up that a sandbox needs once (its private /dev, its private
// /sys/class). A forked sandbox starts from its parent's memory, so what was
// done is remembered by the mount namespace it was done in, not by a flag.
#pragma once

#include <functional>
#include <mutex>
#include <sys/stat.h>

namespace sandbox {

class OncePerMountNamespace {
public:
    // Runs `make` unless an earlier run succeeded in this mount namespace;
    // `make` tells whether it succeeded.
    void operator()(const std::function<bool()>& make)
    {
        std::lock_guard lock(mutex_);
        ino_t here = Current();
        if (here != 0 && here == done_in_)
            return;
        if (make())
            done_in_ = here;
    }

private:
    static ino_t Current()
    {
        struct stat st {};
        return ::stat("/proc/self/ns/mnt", &st) == 0 ? st.st_ino : 0;
    }

    std::mutex mutex_;
    ino_t done_in_ = 0;
};

} // namespace sandbox
