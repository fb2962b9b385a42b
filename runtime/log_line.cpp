/*
 * Formats one log line with a "<level>" prefix and writes it to standard error under a
 * process-wide mutex, clamping the level to 2..7 and dropping lines above an atomic limit. Unlike
 * the exported logger, the caller chooses through LineEnd whether a newline is added. A line
 * longer than the 512-byte stack buffer is formatted a second time into the heap.
 */
#include "kel/runtime/log_line.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace kel::runtime {

namespace {

// Constant-initialised: usable before main and from every thread.
constinit std::mutex g_line_lock;

constinit std::atomic<unsigned> g_level_limit{7};

// Most lines fit here; a longer one is formatted into the heap.
constexpr size_t kLineRoom = 512;

struct FreeDeleter {
    void operator()(char* text) const { std::free(text); }
};

// Partial writes continue from where they stopped, EINTR is retried, and an error or a write of
// zero ends the loop; errno is restored afterwards.
void WriteAll(const char* text, size_t size)
{
    std::lock_guard lock(g_line_lock);
    int saved = errno;
    while (size > 0) {
        ssize_t n = ::write(STDERR_FILENO, text, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // nowhere to report it
        text += n;
        size -= static_cast<size_t>(n);
    }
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

void WriteLogLine(unsigned level, LineEnd end, const char* format, va_list arguments)
{
    level = ClampLevel(level);
    if (level > g_level_limit.load(std::memory_order_relaxed))
        return;
    size_t format_size = std::strlen(format);
    // With kAsFormatted no newline is added, even when the format has none.
    bool add_newline = end == LineEnd::kEnsureNewline && (format_size == 0 || format[format_size - 1] != '\n');

    char line[kLineRoom];
    int prefix = std::snprintf(line, sizeof line, "<%u>", level);
    va_list copy;
    va_copy(copy, arguments);
    int body = std::vsnprintf(line + prefix, sizeof line - static_cast<size_t>(prefix), format, copy);
    va_end(copy);
    if (body < 0)
        body = 0;
    size_t size = static_cast<size_t>(prefix) + static_cast<size_t>(body) + (add_newline ? 1 : 0);

    std::unique_ptr<char, FreeDeleter> long_line;
    char* text = line;
    // The extra byte is for vsnprintf's terminator, which is not written out.
    if (size + 1 > sizeof line) {
        long_line.reset(static_cast<char*>(std::malloc(size + 1)));
        if (long_line) {
            text = long_line.get();
            std::memcpy(text, line, static_cast<size_t>(prefix));
            // Uses the original list; the copy was used up by the first pass. body + 1 leaves room
            // for the terminator, while the newline slot stays after it.
            std::vsnprintf(text + prefix, static_cast<size_t>(body) + 1, format, arguments);
        } else {
            // 511 bytes are written: the cut text up to index 509, then a newline at index 510 in
            // place of the last formatted character.
            size = sizeof line - 1; // out of memory: the line, cut
            add_newline = false;
            line[size - 1] = '\n';
        }
    }
    if (add_newline)
        text[size - 1] = '\n';
    WriteAll(text, size);
}

} // namespace kel::runtime
