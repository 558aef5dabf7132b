#pragma once

#include <string>
#include <unordered_map>

// How many WebSocket sessions may be open at once: for each web page (by
// its origin), for the local programs together (they send no origin), and
// in all.
//
// A page can open sessions and never use them (Chromium lets one page hold
// 255 WebSockets); each open session costs the service memory for as long
// as its deadline lets it wait. The caps keep one page from taking every
// place, and all of them from taking the memory. Kept by the thread that
// holds the connections alone: no lock.
class SessionCaps {
public:
    SessionCaps(int perPage, int programs, int total);

    // Takes a place for a session of a page of `origin` (in lower case;
    // empty: a program). False when a cap is reached; `full` then says which.
    bool take(const std::string& origin, std::string& full);
    // Gives back a place that `take` gave.
    void give(const std::string& origin);

    int open() const { return _open; }
    int openOf(const std::string& origin) const;

private:
    int _perPage;
    int _programs;
    int _total;
    int _open = 0;
    std::unordered_map<std::string, int> _byOrigin;
};
