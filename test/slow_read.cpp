// A read() put in front of the C library's with LD_PRELOAD that waits 10 ms
// before every read of a regular file: a training file then loads at a pace
// the test sets (64 KiB a read, some 6 MB a second), however fast the
// machine.
#undef _FORTIFY_SOURCE  // whose read() is an inline wrapper that this one would clash with
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

extern "C" ssize_t read(int fd, void* buffer, size_t n) {
    using Read = ssize_t (*)(int, void*, size_t);
    static const Read next = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "read"));
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        struct timespec pause = {0, 10 * 1000 * 1000};
        while (nanosleep(&pause, &pause) != 0) {
        }
    }
    return next(fd, buffer, n);
}
