/*
 * Provides command and file helpers for code running inside a sandbox. Each helper except ReadFile
 * first calls RequireSandbox. Shell, Exec and Output return what the child produced and leave
 * judging it to the caller. Must, WriteFile and MountTmpfs report problems through Fail().
 * Standard output is flushed before each child starts, so text already printed appears before the
 * child's own output.
 */
#include "files.h"

#include "failure.h"
#include "internal.h"
#include "namespaces.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/wait.h>

// Passed to posix_spawnp, so the child inherits this process's environment.
extern char** environ;

namespace sandbox {

int Shell(const std::string& command)
{
    RequireSandbox("run a command");
    std::fflush(stdout);
    int status = std::system(command.c_str());
    // std::system returns -1 when it cannot start the shell. A child killed by a signal also maps
    // to -1, as does any status other than a normal exit.
    return (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
}

int Exec(const std::vector<std::string>& argv)
{
    RequireSandbox("run a command");
    // The pointers point into argv's strings, so argv must outlive the spawn. The const_cast is
    // needed only because posix_spawnp takes non-const char pointers.
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::fflush(stdout);
    pid_t child = -1;
    // An empty argv gives -1 without spawning anything, as does a failure to spawn.
    if (argv.empty() || ::posix_spawnp(&child, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return -1;
    int status = 0;
    if (internal::WaitChild(child, status) < 0)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Must(const std::string& command)
{
    int code = Shell(command);
    if (code != 0)
        Fail() << "command failed (" << code << "): " << command;
}

std::string Output(const std::string& command)
{
    RequireSandbox("run a command");
    std::string text;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return text;
    char chunk[512];
    // Reads in 512-byte chunks until fread returns 0. The command's exit status from pclose is not
    // used.
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        text.append(chunk, n);
    ::pclose(pipe);
    return text;
}

void WriteFile(const std::string& path, std::string_view text)
{
    RequireSandbox("write a file");
    std::error_code error;
    // The error_code overload keeps an existing or uncreatable folder from throwing; a folder that
    // could not be made shows up as the write failing.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    // Checked after close, so an error while flushing the last bytes is caught as well.
    if (!out.good())
        Fail() << "could not write " << path;
}

std::optional<std::string> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives nullopt, which keeps it apart from an empty file, which
    // gives "".
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void MountTmpfs(const std::string& path, const std::string& options)
{
    RequireSandbox("mount a file system");
    std::error_code error;
    std::filesystem::create_directories(path, error);
    // An empty option string passes no mount data at all, not an empty string.
    if (::mount("sandbox", path.c_str(), "tmpfs", 0, options.empty() ? nullptr : options.c_str()) != 0)
        Fail() << "tmpfs on " << path << ": " << std::strerror(errno);
}

} // namespace sandbox
