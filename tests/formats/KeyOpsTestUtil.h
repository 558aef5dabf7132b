#pragma once

// Small helpers shared by the key operation tests: the openssl command line
// as an independent judge, and the error list of the running thread.

#include <algorithm>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/Message.h"

namespace keyops {

// Runs a shell command; returns its exit status (output discarded).
inline int run(const std::string& command) {
    int status = std::system((command + " >/dev/null 2>&1").c_str());
    return (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
}

// Runs a shell command and returns what it writes to standard output.
inline std::string output(const std::string& command) {
    std::string text;
    if (FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
        pclose(pipe);
    }
    return text;
}

// Empties this thread's error list.
inline void clearErrors() { Message::err.clear(); }

inline bool errorListHas(const std::string& text) {
    return std::find(Message::err.begin(), Message::err.end(), text) != Message::err.end();
}

// Runs `body`, expecting it to throw the code text `code`.
template <typename F>
std::string thrownCode(F&& body) {
    try {
        body();
    } catch (const char* code) {
        return code;
    }
    return "(nothing thrown)";
}

}  // namespace keyops
