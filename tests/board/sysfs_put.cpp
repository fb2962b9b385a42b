// sysfs-put FILE TEXT: TEXT written to FILE in one write, as the stand-ins'
// tables write it; prints 0, or the name of the error that the write (or
// the open) got.
#include "facts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: sysfs-put FILE TEXT\n");
        return 2;
    }
    int fd = ::open(argv[1], O_WRONLY | O_CLOEXEC);
    ssize_t size = static_cast<ssize_t>(std::strlen(argv[2]));
    bool written = fd >= 0 && ::write(fd, argv[2], static_cast<size_t>(size)) == size;
    int error = errno;
    if (fd >= 0)
        ::close(fd);
    std::printf("%s\n", written ? "0" : facts::ErrorName(error).c_str());
    return 0;
}
