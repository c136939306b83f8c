#include "platform/DescriptorBudget.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
// More than every session, the waiting line and the window together can use;
// a larger table only costs the kernel memory.
constexpr rlim_t kWantedLimit = 65536;

// Counts the entries of /proc/self/fd with the raw directory call: it costs
// microseconds at every accept and allocates nothing. -1 when /proc is not
// there.
int CountProcDescriptors()
{
    const int folder = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return -1;
    alignas(8) char buffer[16 * 1024];
    int entries = 0;
    for (;;) {
        const long n = ::syscall(SYS_getdents64, folder, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (long at = 0; at < n;) {
            // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
            unsigned short length = 0;
            __builtin_memcpy(&length, buffer + at + 16, sizeof length);
            const char *name = buffer + at + 19;
            if (name[0] != '.')
                ++entries;
            at += length;
        }
    }
    ::close(folder);
    // The folder's own descriptor was open while it was read.
    return entries - 1;
}
// The size of the process's descriptor table: every open descriptor is a
// number below it, so no more than this many are open. The system grows the
// table as higher numbers are taken and never shrinks it. -1 when /proc is
// not there.
int DescriptorTableSize()
{
    const int file = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return -1;
    char text[4096];
    const ssize_t n = ::read(file, text, sizeof text - 1);
    ::close(file);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    const char *field = std::strstr(text, "\nFDSize:");
    if (!field)
        return -1;
    const long size = std::strtol(field + 8, nullptr, 10);
    return size > 0 && size < INT_MAX ? int(size) : -1;
}
} // namespace

int DescriptorLimit()
{
    rlimit limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return INT_MAX;
    return int(std::min<rlim_t>(limit.rlim_cur, INT_MAX));
}

int OpenDescriptorCount()
{
    const int counted = CountProcDescriptors();
    if (counted >= 0)
        return counted;
    // Without /proc: the system gives the lowest free number, so every
    // number below a new descriptor is taken (those above are not counted).
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe < 0)
        return DescriptorLimit();
    ::close(probe);
    return probe;
}

int FreeDescriptors()
{
    return std::max(0, DescriptorLimit() - OpenDescriptorCount());
}

bool HasFreeDescriptors(int wanted)
{
    // The table bounds what is open from above: a limit that far above it
    // leaves the wanted number free whatever is open.
    const int table = DescriptorTableSize();
    if (table >= 0 && static_cast<long long>(DescriptorLimit()) - table >= wanted)
        return true;
    return FreeDescriptors() >= wanted;
}

void RaiseDescriptorLimit()
{
    rlimit limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    const rlim_t wanted = std::min(limit.rlim_max, kWantedLimit);
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted)
        return;
    limit.rlim_cur = wanted;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}
