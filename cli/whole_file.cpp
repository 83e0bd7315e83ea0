#include "whole_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>

namespace quorvel_cli {
namespace {

// The temporary file while it exists, for the handlers: set and cleared
// with the signals blocked.
const char* volatile temporaryFile = nullptr;
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void removeTemporaryAndDie(int signal) {
    if (const char* name = temporaryFile) unlink(name);
    std::signal(signal, SIG_DFL);
    raise(signal);
}

// The signals that end a run, held back while the temporary file is made or
// let go, and handled while it exists. A signal the run was started with
// ignored (nohup, a shell's background job) stays ignored.
class TemporaryGuard {
public:
    explicit TemporaryGuard(const std::string& name) : name(name) {
        sigemptyset(&ending);
        for (const int signal : kEndingSignals) sigaddset(&ending, signal);
    }
    TemporaryGuard(const TemporaryGuard&) = delete;
    TemporaryGuard& operator=(const TemporaryGuard&) = delete;
    ~TemporaryGuard() { release(true); }

    // Makes the file (mkstemp's pattern in `name`); its descriptor, or -1.
    int make() {
        sigprocmask(SIG_BLOCK, &ending, &before);
        const int fd = mkstemp(name.data());
        if (fd >= 0) {
            temporaryFile = name.c_str();
            for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
                sigaction(kEndingSignals[i], nullptr, &previous[i]);
                if (previous[i].sa_handler == SIG_IGN) continue;
                struct sigaction handle {};
                handle.sa_handler = removeTemporaryAndDie;
                sigaction(kEndingSignals[i], &handle, nullptr);
            }
        }
        const int failure = errno;
        sigprocmask(SIG_SETMASK, &before, nullptr);
        errno = failure;
        return fd;
    }
    // The file was renamed into place: nothing to remove.
    void renamed() { release(false); }
    const std::string& path() const { return name; }

private:
    void release(bool remove) {
        if (temporaryFile == nullptr) return;
        sigprocmask(SIG_BLOCK, &ending, &before);
        if (remove) unlink(name.c_str());
        temporaryFile = nullptr;
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) sigaction(kEndingSignals[i], &previous[i], nullptr);
        sigprocmask(SIG_SETMASK, &before, nullptr);
    }

    std::string name;
    sigset_t ending{};
    sigset_t before{};
    struct sigaction previous[std::size(kEndingSignals)]{};
};

// The mode of the file written: the old file's, or what the umask leaves of
// read and write for all.
mode_t modeOf(const struct stat* old) {
    if (old) return old->st_mode & 07777;
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

WriteResult failed(int error) {
    WriteResult result;
    result.error = std::strerror(error);
    return result;
}

}  // namespace

WriteResult writeWholeFile(const std::string& name, std::string_view bytes) {
    struct stat status {};
    const bool exists = lstat(name.c_str(), &status) == 0;
    if (exists && !S_ISREG(status.st_mode)) {
        WriteResult result;
        result.notRegular = true;
        result.error = "not a regular file";
        return result;
    }
    TemporaryGuard temporary(name + ".XXXXXX");
    const int fd = temporary.make();
    if (fd < 0) return failed(errno);
    bool ok = fchmod(fd, modeOf(exists ? &status : nullptr)) == 0 && writeFully(fd, bytes) && fsync(fd) == 0;
    int failure = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        failure = errno;
    }
    if (ok && rename(temporary.path().c_str(), name.c_str()) != 0) {
        ok = false;
        failure = errno;
    }
    if (!ok) return failed(failure);
    temporary.renamed();
    return WriteResult{true, false, {}};
}

bool writeFully(int fd, std::string_view bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            if (wrote == 0) errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

}  // namespace quorvel_cli
