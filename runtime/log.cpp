/*
 * Implements the exported _msg logger. The level is clamped to 2..7 and dropped when above the
 * atomic limit. The message is formatted into a 512-byte stack buffer, or formatted again into the
 * heap when it is longer, and written to standard error in one call under a process-wide mutex.
 */
#include "kel/runtime/log.h"

#include "kel/write_all.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace kel::runtime {

namespace {

// Constant-initialised: usable before main and from every thread.
constinit std::mutex g_line_lock;

// Relaxed loads and stores suffice: only this value is read, and no other data is published with
// it.
constinit std::atomic<unsigned> g_level_limit{7};

// Most lines fit here; a longer one is formatted into the heap.
constexpr size_t kLineRoom = 512;

struct FreeDeleter {
    void operator()(char* text) const { std::free(text); }
};

void WriteLine(std::string_view line)
{
    std::lock_guard lock(g_line_lock);
    // Keeps the caller's errno, so logging between a failed call and its errno check does not
    // change it.
    int saved = errno;
    kel::WriteAll(STDERR_FILENO, line); // nowhere to report a failure
    errno = saved;
}

} // namespace

unsigned ClampLevel(unsigned level)
{
    if (level >= 7)
        return 7;
    return level < 2 ? 2 : level;
}

void SetLogLevelLimit(unsigned limit) { g_level_limit.store(limit, std::memory_order_relaxed); }

std::optional<unsigned> ParseLogLevel(std::string_view text)
{
    constexpr std::array<std::string_view, 8> kNames{"emerg", "alert", "crit", "err",
                                                     "warning", "notice", "info", "debug"};
    for (unsigned level = 0; level < kNames.size(); ++level)
        if (text == kNames[level] || (text.size() == 1 && text[0] == static_cast<char>('0' + level)))
            return level;
    return std::nullopt;
}

namespace {

void WriteLogLine(unsigned level, const char* format, va_list arguments)
{
    level = ClampLevel(level);
    if (level > g_level_limit.load(std::memory_order_relaxed))
        return;
    size_t format_size = std::strlen(format);
    // An empty format gets a newline as well.
    bool add_newline = format_size == 0 || format[format_size - 1] != '\n';

    char line[kLineRoom];
    // The level is clamped, so the prefix is always 3 characters, "<2>" to "<7>".
    int prefix = std::snprintf(line, sizeof line, "<%u>", level);
    va_list copy;
    // The first vsnprintf uses up its list; the heap pass below needs the original arguments.
    va_copy(copy, arguments);
    int body = std::vsnprintf(line + prefix, sizeof line - static_cast<size_t>(prefix), format, copy);
    va_end(copy);
    if (body < 0)
        body = 0;
    size_t size = static_cast<size_t>(prefix) + static_cast<size_t>(body) + (add_newline ? 1 : 0);

    std::unique_ptr<char, FreeDeleter> long_line;
    char* text = line;
    // Example: level 3, format "x %d" with 5 gives prefix 3, body 3 and a newline, so size 7; 8
    // bytes with the terminator fit, and "<3>x 5\n" is written.
    if (size + 1 > sizeof line) {
        long_line.reset(static_cast<char*>(std::malloc(size + 1)));
        if (long_line) {
            text = long_line.get();
            std::memcpy(text, line, static_cast<size_t>(prefix));
            std::vsnprintf(text + prefix, static_cast<size_t>(body) + 1, format, arguments);
        } else {
            // vsnprintf cut the body at 511 characters with its terminator at 511; the newline
            // goes there, and 512 bytes are written.
            size = sizeof line; // out of memory: the line, cut, still ended
            add_newline = true;
        }
    }
    if (add_newline)
        text[size - 1] = '\n';
    WriteLine(std::string_view(text, size));
}

} // namespace

} // namespace kel::runtime

extern "C" int _msg(unsigned level, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    kel::runtime::WriteLogLine(level, format, arguments);
    va_end(arguments);
    return 0;
}
