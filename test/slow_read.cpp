// A read() put in front of the C library's with LD_PRELOAD that takes 10 ms
// for every 64 KiB it reads from a regular file: a training file then loads
// at a pace the test sets (some 6.5 MB a second), however fast the machine
// and whatever the size of the program's reads.
#undef _FORTIFY_SOURCE  // whose read() is an inline wrapper that this one would clash with
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

extern "C" ssize_t read(int fd, void* buffer, size_t n) {
    using Read = ssize_t (*)(int, void*, size_t);
    static const Read next = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "read"));
    const ssize_t got = next(fd, buffer, n);
    struct stat st;
    if (got > 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const long nanoseconds = static_cast<long>(got) * (10 * 1000 * 1000 / 1024) / 64;
        struct timespec pause = {nanoseconds / 1000000000, nanoseconds % 1000000000};
        while (nanosleep(&pause, &pause) != 0) {
        }
    }
    return got;
}
