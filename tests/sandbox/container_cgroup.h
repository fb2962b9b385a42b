// The container's own cgroup2 subtree, on hybrid hosts (the unified
// hierarchy) as on pure cgroup2 ones.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace sandbox {

// Makes an empty cgroup for a new container below this process's own
// cgroup and returns its path as this process sees it; nothing (after a
// test failure) when that is impossible. Cgroups that earlier containers
// left behind when their tests died are removed on the way.
std::optional<std::string> MakeContainerCgroup();

// Removes a container's cgroup and everything below it, retrying until
// `timeout` while its last processes go away; whether it is gone.
bool RemoveContainerCgroup(const std::string& cgroup, std::chrono::milliseconds timeout);

} // namespace sandbox
