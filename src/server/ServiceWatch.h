#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// What the service keeps an eye on while it runs, on a thread of its own:
// the settings files, whose allowed web pages it applies within
// SETTINGS_SECONDS of a change without a restart (the files are looked at,
// no signal is needed), and its own TLS certificate, renewed when due
// (looked at every CERTIFICATE_SECONDS, so at least daily) and then trusted
// in the browsers that trusted the old one.
class ServiceWatch {
public:
    static constexpr int SETTINGS_SECONDS = 1;
    static constexpr int CERTIFICATE_SECONDS = 60;

    // `besideExecutable`: the settings files the framework found beside the
    // executable; `trustStep`: the trust step to run after a renewal (empty:
    // none, the log then says what to run); `certificateFile`: the file of
    // the service's own certificate, which a renewal rewrites (SSLInit::Made).
    ServiceWatch(std::vector<std::string> besideExecutable, std::string trustStep,
                 std::string certificateFile);
    ~ServiceWatch();  // stops the thread
    ServiceWatch(const ServiceWatch&) = delete;
    ServiceWatch& operator=(const ServiceWatch&) = delete;

    // Starts looking, on a thread of its own.
    void start();

    // One look at the settings files: when one changed since the last look,
    // the allowed web pages in force are read again and applied (a list
    // that is not valid is told and left unapplied). True when it applied a
    // new list.
    bool checkSettings();
    // One look at the certificate as of `now`: renews it when due and runs
    // the trust step for it. True when it renewed.
    bool checkCertificate(std::time_t now);

    // After a renewal: lets the browsers that trusted `oldCertificate` (PEM)
    // trust `newCertificateFile`, through `trustStep`. The number of
    // databases that trust the new one, -1 when the step failed or is missing.
    static int transferTrust(const std::string& trustStep, const std::string& oldCertificate,
                             const std::string& newCertificateFile);

private:
    struct Seen {
        std::string path;
        bool present = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        long long modified = 0, changed = 0;  // nanoseconds
        bool operator==(const Seen& other) const;
    };
    std::vector<Seen> look() const;
    void run();

    std::vector<std::string> _beside;
    std::string _trustStep;
    std::string _certificateFile;
    std::vector<Seen> _seen;
    std::string _applied;  // the list in force, as set

    std::mutex _mutex;
    std::condition_variable _wake;
    bool _stop = false;
    std::thread _thread;
};
