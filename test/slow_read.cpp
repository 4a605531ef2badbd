// A read() put in front of the C library's with LD_PRELOAD that reads a
// regular file at ONDREL_SLOW_READ_MB megabytes a second (6.5 where that is
// not set): a training file then loads at a pace the test sets, however fast
// the machine and whatever the size of the program's reads.
#undef _FORTIFY_SOURCE  // whose read() is an inline wrapper that this one would clash with
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

extern "C" ssize_t read(int fd, void* buffer, size_t n) {
    using Read = ssize_t (*)(int, void*, size_t);
    static const Read next = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "read"));
    const ssize_t got = next(fd, buffer, n);
    struct stat st;
    if (got > 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        static const double megabytes = [] {
            const char* set = std::getenv("ONDREL_SLOW_READ_MB");
            return set ? std::atof(set) : 6.5;
        }();
        const long nanoseconds = static_cast<long>(static_cast<double>(got) * 1000.0 / megabytes);
        struct timespec pause = {nanoseconds / 1000000000, nanoseconds % 1000000000};
        while (nanosleep(&pause, &pause) != 0) {
        }
    }
    return got;
}
