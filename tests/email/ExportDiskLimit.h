#pragma once
// A disk that fills up, for the export tests: while an ExportDiskLimit
// lives, a file grows to limit bytes and no further (RLIMIT_FSIZE; SIGXFSZ
// ignored, so that the write fails with EFBIG as it fails with ENOSPC on a
// full disk), while directories can still be made.
#include <sys/resource.h>

#include <algorithm>
#include <csignal>

namespace morvane::mapi {

class ExportDiskLimit {
public:
    explicit ExportDiskLimit(rlim_t limit) {
        getrlimit(RLIMIT_FSIZE, &m_old);
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit now = m_old;
        now.rlim_cur = std::min(limit, m_old.rlim_max);
        setrlimit(RLIMIT_FSIZE, &now);
    }
    ~ExportDiskLimit() {
        setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_handler);
    }
    ExportDiskLimit(const ExportDiskLimit&) = delete;
    ExportDiskLimit& operator=(const ExportDiskLimit&) = delete;

private:
    rlimit m_old{};
    void (*m_handler)(int) = nullptr;
};

}  // namespace morvane::mapi
