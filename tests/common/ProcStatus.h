#pragma once

// One figure of /proc/self/status ("VmRSS", "VmHWM", "RssAnon"...), in kB; 0 when it cannot be
// read. Allocates nothing, so that measuring does not itself grow the heap (or a sanitizer's
// quarantine).

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

inline std::int64_t procStatusKb(const char *field)
{
    char text[8192];
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    char key[64] = "\n";
    std::strncat(key, field, sizeof key - 3);
    std::strcat(key, ":");
    const char *line = std::strstr(text, key);
    return line ? std::strtoll(line + std::strlen(key), nullptr, 10) : 0;
}
