#pragma once
// A medium that is full after a number of bytes, for the length of a scope: no file of this
// process can grow past it, and a write beyond fails with EFBIG instead of killing the process.

#include <QtGlobal>

#ifdef Q_OS_WIN
// Windows has no limit on file size: the medium that fills up is tested with the copy engine's own
// Windows tests, and the rows that need this one skip themselves.
class FullMedium
{
public:
    static constexpr bool available = false;
    explicit FullMedium(quint64) {}
};
#else
#include <csignal>
#include <sys/resource.h>

class FullMedium
{
public:
    static constexpr bool available = true;
    explicit FullMedium(quint64 bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FullMedium()
    {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldHandler_);
    }
    FullMedium(const FullMedium &) = delete;
    FullMedium &operator=(const FullMedium &) = delete;

private:
    rlimit old_{};
    void (*oldHandler_)(int) = nullptr;
};
#endif
