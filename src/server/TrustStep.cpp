/*
 * Locates the trust script and runs it in a child bash, gathering its output line by line under a
 * time limit. Both output streams share one pipe, which the parent reads until it closes or the
 * time is up; only then is the child reaped and its status turned into the result.
 */
#include "server/TrustStep.h"

#include <Poco/Path.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

extern char** environ;

namespace {

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

}  // namespace

std::string TrustStep::find(const std::string& executableFolder) {
    // An empty folder would give relative paths, looked up in whatever directory is current.
    if (executableFolder.empty()) return std::string();
    Poco::Path folder(executableFolder);
    // Without this the last folder could count as a file name, and setFileName below would replace
    // it.
    folder.makeDirectory();
    const std::string installed = Poco::Path(folder, "zavorori-trust").toString();
    if (executable(installed)) return installed;
    // build/zavorori and the like: the source tree's script, a few folders up at most.
    for (int up = 0; up < 4 && folder.depth() >= 0; ++up) {
        Poco::Path script(folder);
        script.pushDirectory("scripts");
        script.setFileName("trust.sh");
        if (::access(script.toString().c_str(), R_OK) == 0) return script.toString();
        if (folder.depth() == 0) break;
        folder.popDirectory();
    }
    return std::string();
}

int TrustStep::run(const std::string& step, const std::vector<std::string>& arguments,
                   std::vector<std::string>& lines, int seconds) {
    int pipeFds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the child; the copies made as 1 and 2
    // below stay open there. The parent must close its write end too, or the read would never see
    // the end.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    // A script of the source tree need not be executable: bash runs it.
    std::vector<std::string> argv = {"/bin/bash", step};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args;
    // These point into argv's strings, so argv must not change from here until the spawn.
    for (std::string& a : argv) args.push_back(&a[0]);
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, "/bin/bash", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        return -1;
    }

    // One deadline for the whole output, not per line, on a clock that changes of the system time
    // don't move.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string pending;
    bool stopped = false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            stopped = true;
            break;
        }
        pollfd readable{pipeFds[0], POLLIN, 0};
        // A timeout or an interrupting signal goes back to the top, where the time left is worked
        // out anew.
        if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        // A read may end inside a line: "a\nb" yields "a" and keeps "b" for the next read.
        for (size_t cut; (cut = pending.find('\n')) != std::string::npos; pending.erase(0, cut + 1))
            lines.push_back(pending.substr(0, cut));
    }
    ::close(pipeFds[0]);
    // The last line may lack its newline.
    if (!pending.empty()) lines.push_back(pending);
    int status = 0;
    // Reaps the child even after a kill, so that no zombie stays behind.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal also gives -1, which can't be mistaken for an exit status (0 to
    // 255).
    if (stopped || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}
