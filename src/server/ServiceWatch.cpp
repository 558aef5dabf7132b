/*
 * Polls the settings files and the service's certificate on one background thread and applies what
 * changed. Each pass compares a fresh stat of the files with the last one, and only a difference
 * leads to reading them and replacing the current OriginPolicy. Every CERTIFICATE_SECONDS the pass
 * also asks SSLInit for a renewal, and a renewal is followed by the trust step. The mutex guards
 * only _stop; _seen and _applied have no lock, so once start has run, checkSettings belongs to the
 * thread.
 */
#include "server/ServiceWatch.h"

#include <Poco/Exception.h>
#include <Poco/TemporaryFile.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "base/Message.h"
#include "server/OriginPolicy.h"
#include "server/SSLInit.h"
#include "server/SettingsFiles.h"
#include "server/TrustStep.h"

namespace {

long long nanoseconds(const struct timespec& t) {
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

}  // namespace

bool ServiceWatch::Seen::operator==(const Seen& other) const {
    return path == other.path && present == other.present && device == other.device && inode == other.inode &&
           size == other.size && modified == other.modified && changed == other.changed;
}

ServiceWatch::ServiceWatch(std::vector<std::string> besideExecutable, std::string trustStep,
                           std::string certificateFile)
    : _beside(std::move(besideExecutable)),
      _trustStep(std::move(trustStep)),
      _certificateFile(std::move(certificateFile)) {
    // The baseline for the first checkSettings. The policy in force must be set before this object
    // is made, since its text becomes _applied.
    _seen = look();
    const std::shared_ptr<const OriginPolicy> policy = OriginPolicy::current();
    _applied = policy->text();
}

ServiceWatch::~ServiceWatch() {
    {
        // Setting the flag under the mutex keeps it from falling between the thread's test of
        // _stop and its wait, where the notification would be lost. The join then waits for a
        // check in progress, a running trust step included.
        std::lock_guard<std::mutex> guard(_mutex);
        _stop = true;
    }
    _wake.notify_all();
    if (_thread.joinable()) _thread.join();
}

void ServiceWatch::start() {
    _thread = std::thread([this] { run(); });
}

std::vector<ServiceWatch::Seen> ServiceWatch::look() const {
    // Every file that may hold the setting, present or not: the user's file
    // may be made after the start (by --allow), and a replaced file is a new inode.
    std::vector<std::string> paths = _beside;
    paths.push_back(SettingsFiles::userFile());
    paths.push_back(SettingsFiles::machineFile());
    std::vector<Seen> seen;
    for (const std::string& path : paths) {
        Seen s;
        s.path = path;
        struct stat info;
        // A file that cannot be looked at keeps the zero defaults, so two looks at a missing file
        // compare equal, while its appearing or vanishing counts as a change.
        if (::stat(path.c_str(), &info) == 0) {
            s.present = true;
            s.device = info.st_dev;
            s.inode = info.st_ino;
            s.size = info.st_size;
#if defined(__APPLE__)
            s.modified = nanoseconds(info.st_mtimespec);
            s.changed = nanoseconds(info.st_ctimespec);
#else
            s.modified = nanoseconds(info.st_mtim);
            s.changed = nanoseconds(info.st_ctim);
#endif
        }
        seen.push_back(s);
    }
    return seen;
}

bool ServiceWatch::checkSettings() {
    std::vector<Seen> now = look();
    if (now == _seen) return false;
    // Stored before the files are read, so a broken file is warned about once and not on every
    // pass; the next attempt comes when a file changes again.
    _seen = now;
    SettingsFiles::Origins origins;
    try {
        origins = SettingsFiles::origins(SettingsFiles::inForce(_beside));
    } catch (const std::exception& e) {
        Message::warning(
            "Warning: the settings changed but cannot be read (%s); the web pages allowed stay: %s", e.what(),
            _applied.c_str());
        return false;
    }
    std::shared_ptr<const OriginPolicy> policy;
    try {
        policy = std::make_shared<const OriginPolicy>(origins.setting);
    } catch (const std::invalid_argument& e) {
        Message::warning("Warning: %s in %s is not applied: %s; the web pages allowed stay: %s",
                         SettingsFiles::ORIGINS_KEY, origins.file.c_str(), e.what(), _applied.c_str());
        return false;
    }
    // A file that was touched, or edited elsewhere than in the list, ends here without a message.
    if (policy->text() == _applied && policy->allowsAny() == OriginPolicy::current()->allowsAny())
        return false;
    OriginPolicy::setCurrent(policy);
    _applied = policy->text();
    Message::info("Web pages allowed to use this service (changed in %s): %s",
                  origins.file.empty() ? "the settings, now the built-in default" : origins.file.c_str(),
                  policy->allowsAny() ? "any (*)"
                  : _applied.empty()  ? "none"
                                      : _applied.c_str());
    return true;
}

int ServiceWatch::transferTrust(const std::string& trustStep, const std::string& oldCertificate,
                                const std::string& newCertificateFile) {
    if (trustStep.empty()) {
        Message::warning(
            "Warning: no trust step was found; let your browsers trust the new certificate: "
            "zavorori-trust %s (then restart them)",
            newCertificateFile.c_str());
        return -1;
    }
    // The trust step compares the old certificate with what each database holds.
    Poco::TemporaryFile old;
    {
        // The stream lives in a block of its own, so it is closed and its buffer flushed before
        // the trust step opens the file.
        std::ofstream out(old.path(), std::ios::binary);
        out << oldCertificate;
        if (!out) return -1;
    }
    std::vector<std::string> lines;
    const int rc = TrustStep::run(trustStep, {"--replace", old.path(), newCertificateFile}, lines);
    int trusted = 0;
    for (const std::string& line : lines) {
        Message::info("%s", line.c_str());
        // Counts only lines that begin with this text, one for each database; the step's other
        // lines are just passed on to the log.
        if (line.rfind("trusted in ", 0) == 0) ++trusted;
    }
    // A step that failed gives -1 even when some databases were counted above.
    if (rc != 0) {
        Message::warning(
            "Warning: the browsers could not all be made to trust the new certificate (%s exited "
            "with %d); run: %s %s",
            trustStep.c_str(), rc, trustStep.c_str(), newCertificateFile.c_str());
        return -1;
    }
    return trusted;
}

bool ServiceWatch::checkCertificate(std::time_t now) {
    std::string old;
    try {
        if (!SSLInit::renewIfDue(now, old)) return false;
    } catch (const Poco::Exception& e) {
        Message::warning("Warning: the TLS certificate is due for renewal but cannot be renewed: %s",
                         e.displayText().c_str());
        return false;
    }
    // The result is not used: the certificate is already renewed and in use, so this returns true
    // even when the browsers could not be made to trust it.
    transferTrust(_trustStep, old, _certificateFile);
    Message::info("Restart your browsers that are open: they keep the trust they read at start");
    return true;
}

void ServiceWatch::run() {
    int seconds = 0;
    std::unique_lock<std::mutex> lock(_mutex);
    while (!_stop) {
        // Returns true only when _stop is set; a timeout gives false and leads to one pass. The
        // wait comes first, so the first check runs a second after the start.
        if (_wake.wait_for(lock, std::chrono::seconds(SETTINGS_SECONDS), [this] { return _stop; })) break;
        // The checks run unlocked, so the destructor can set _stop while one is going on.
        lock.unlock();
        checkSettings();
        // Adds up waits, not clock time: with 1 and 60 seconds the certificate is looked at on
        // every 60th pass, later by however long the checks themselves took.
        seconds += SETTINGS_SECONDS;
        if (seconds >= CERTIFICATE_SECONDS) {
            seconds = 0;
            checkCertificate(std::time(nullptr));
        }
        lock.lock();
    }
}
