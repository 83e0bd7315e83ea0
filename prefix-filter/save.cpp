// --save: the set written to a temporary file beside its target, then
// renamed over it, so that the target is whole or untouched; the temporary
// file is removed on any failure and when a signal ends the run.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <string>

#include "io.h"
#include "messages.h"
#include "patterns.h"

namespace netfilter {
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

// The mode of a saved list: the old file's, or what the umask leaves of
// read and write for all.
mode_t savedMode(const struct stat* old) {
    if (old) return old->st_mode & 07777;
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

}  // namespace

bool saveNetworks(const char* name, const NetworkSet& networks) {
    struct stat status {};
    const bool exists = lstat(name, &status) == 0;
    if (exists && !S_ISREG(status.st_mode)) {
        complain(std::string(name) + ": not a regular file; a saved list is written only to one");
        return false;
    }
    const std::string_view bytes = networks.saved();
    TemporaryGuard temporary(std::string(name) + ".XXXXXX");
    const int fd = temporary.make();
    if (fd < 0) {
        complain(std::string(name) + ": " + std::strerror(errno));
        return false;
    }
    bool ok = fchmod(fd, savedMode(exists ? &status : nullptr)) == 0 && writeFully(fd, bytes) && fsync(fd) == 0;
    int failure = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        failure = errno;
    }
    if (ok && rename(temporary.path().c_str(), name) != 0) {
        ok = false;
        failure = errno;
    }
    if (!ok) {
        complain(std::string(name) + ": " + std::strerror(failure));
        return false;
    }
    temporary.renamed();
    return true;
}

}  // namespace netfilter
