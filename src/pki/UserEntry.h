#pragma once

#include <memory>
#include <string>
#include <vector>

// One user of the key store folder, as a scan found it: the user's folder
// holds a signing key file ("Auth_<user>.pfx", or "<user>.pfx") and maybe a
// separate encipherment key file ("Conf_<user>.pfx"); every user shares the
// folder's partner file.
class UserEntry {
public:
    UserEntry(std::string authPath, std::string confPath, std::string tpPath, std::string userName,
              std::string refusal)
        : _authPath(std::move(authPath)),
          _confPath(std::move(confPath)),
          _tpPath(std::move(tpPath)),
          _userName(std::move(userName)),
          _refusal(std::move(refusal)) {}

    const std::string& authPath() const { return _authPath; }
    // The signing key file when the user has no separate one.
    const std::string& confPath() const { return _confPath; }
    const std::string& tpPath() const { return _tpPath; }
    const std::string& userName() const { return _userName; }
    // Why the user's folder is not used (others may change it); empty when
    // it is. Such a user is not listed, and opening its files fails.
    const std::string& refusal() const { return _refusal; }

private:
    std::string _authPath, _confPath, _tpPath, _userName, _refusal;
};

using UserEntryPtr = std::shared_ptr<const UserEntry>;
using UserList = std::vector<UserEntryPtr>;
// A scan's list, never changed once published: a request keeps the one it
// got, so an index taken into it stays valid while others rescan.
using UserListPtr = std::shared_ptr<const UserList>;
