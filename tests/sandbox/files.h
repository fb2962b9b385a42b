// Files and commands inside a sandbox. Each refuses to run outside one
// (see RequireSandbox), except ReadFile.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

// Runs `command` with /bin/sh; returns its exit status (-1 when it did not exit).
int Shell(const std::string& command);
// Runs a program without a shell (argv[0] found on PATH): cheaper, for
// commands run often. Its exit status, or -1.
int Exec(const std::vector<std::string>& argv);
// Shell() that reports a failure unless the command exits 0.
void Must(const std::string& command);
// What the command printed on standard output.
std::string Output(const std::string& command);

// Writes a file, creating its folders.
void WriteFile(const std::string& path, std::string_view text);
std::optional<std::string> ReadFile(const std::string& path);
void MountTmpfs(const std::string& path, const std::string& options = {});

} // namespace sandbox
