#pragma once

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/AtomicFile.h"
#include "base/Settings.h"
#include "pki/PartnerEntry.h"
#include "pki/UserEntry.h"

namespace Poco {
class Logger;
}
class PasswordGuard;

// The key store folder: one sub-folder per user with the user's PKCS#12 key
// files, and the partner file "TP.pfx" that every user shares. Its paths,
// the scans that list its users and partners, the provisioning of a missing
// partner file, and the locks that serialise rewrites.
//
// Nothing that another account could have changed is used, as ssh treats
// ~/.ssh: a key store folder, user folder, key file, partner file or record
// of deleted partners that belongs to another account (root aside) or that
// its group or everyone may write is refused with "EM0068", and the console
// and the log name it and the fix.
//
// The server builds one from the settings for the whole service; each test
// builds its own on a folder of its own. The lists it published, its folder
// walks and its locks belong to the object.
class KeyStoreFolder {
public:
    // `settings.keyStoreFolder` names the folder (the home folder with
    // "morvessa" appended when empty) and `settings.partnerEditsByPages`
    // says whether pages may edit the partner file. Wrong passwords on the
    // key files count in `guard`. Refusals of what others may change also go
    // to `warningLog` (the service's), besides the console; none when null.
    // The files are written meeting `faults` (tests); the service has none.
    KeyStoreFolder(const Settings& settings, PasswordGuard& guard, Poco::Logger* warningLog = nullptr,
                   AtomicFile::Faults faults = AtomicFile::Faults());
    KeyStoreFolder(const KeyStoreFolder&) = delete;
    KeyStoreFolder& operator=(const KeyStoreFolder&) = delete;

    // ---- settings --------------------------------------------------------
    std::string path() const { return folderFor(_folder); }
    // The folder that the setting `folder` names: the home folder with
    // "morvessa" appended when it is empty; absolute, without a trailing "/".
    static std::string folderFor(const std::string& folder);
    // Whether pages may import into and delete from the partner file
    // (setting KeyStore.partnerEdits: "pages", or "off" where the
    // administrator manages the file).
    bool partnerEditsByPages() const { return _partnerEditsByPages; }
    // Where wrong passwords on its files count.
    PasswordGuard& guard() const { return _guard; }
    // What writes of its files meet: null in the service.
    const AtomicFile::Faults* faults() const { return _faults; }

    // ---- paths -------------------------------------------------------------
    // The key store folder, with `sub1` appended as a further folder and
    // `sub2` as a relative path when they are not empty.
    std::string pathTo(const std::string& sub1 = std::string(),
                       const std::string& sub2 = std::string()) const;
    // `name` in `folder`.
    static std::string join(std::string folder, const std::string& name);

    // ---- scans ---------------------------------------------------------
    // Rebuild the user list / partner list, publish it and return it. Throw
    // "EM0020" when the partner file is missing and cannot be provisioned;
    // the partner scan also throws the codes of Pkcs12File::open, the user
    // scan "EM0068" when others may change the key store folder.
    //
    // The walk of the key store folder is kept while the folder stays as it
    // was (its device, inode, times; a version changed within the last
    // seconds is walked again, as its times may not yet tell a later change
    // apart); what each user folder holds is looked at on every scan. The
    // partner list is made once per version of the partner file: while that
    // stands, every scan returns the same list.
    UserListPtr scanUsers() const;
    PartnerListPtr scanPartners() const;
    // Walks of the key store folder done by this process so far.
    unsigned long folderWalkCount() const { return _folderWalks.load(); }
    // The lists published by the latest scans (empty before any scan).
    UserListPtr latestUsers() const;
    PartnerListPtr latestPartners() const;

    // ---- the partner file -----------------------------------------------------
    // Copies "TP.pfx" from the working folder (or its parent) to `target`
    // when the partner file is missing. Throws "EM0020" when there is none.
    // Holds partnerFileLock() and copies only when `target` is still missing,
    // so a copy never replaces a partner file that another request just
    // wrote. A candidate is copied only when it is a regular file (not a
    // link), owned by this user or root and writable by no one else; others
    // are skipped with a console line naming them.
    void provisionPartnerFile(const std::string& target) const;
    // Reads a provisioning candidate under those rules: 0, or ENOENT when
    // there is none, or another errno; `refusal` says why a file that exists
    // may not be used.
    static int readPartnerSource(const std::string& path, std::string& content, std::string& refusal);
    // The partner file of the key store folder itself, for requests that
    // name no user (the card): the folder is made (owner-only) when missing
    // and the partner file provisioned. Returns its path. Throws "EM0020",
    // "EM0096", or a plain exception when the folder cannot be made.
    std::string preparePartnerFile() const;

    // ---- locks -----------------------------------------------------------------
    // Every writer of the partner file (imports, deletes, logins,
    // provisioning) holds this lock from opening the file until its last
    // write, so that two requests never lose each other's edits. Readers do
    // not need it: every write replaces the file whole. Recursive, because a
    // writer's own scans may provision.
    std::recursive_mutex& partnerFileLock() const { return _partnerFileLock; }
    // A lock for the key files of one user (named by its folder): a
    // rewrite opens, changes and writes them under it, so two rewrites of
    // one user never interleave while other users' requests go on.
    std::shared_ptr<std::mutex> userFileLock(const std::string& userFolder) const;

    // Finishes or undoes the changes that a crash left half done in the key
    // store folder, its users' folders and the folders that their key files'
    // links (and the partner file's) lead to, and removes the temporary files
    // of interrupted writes (see AtomicFile::recover). Opening a file does
    // the same for its folder, and the folder its link leads to, the first
    // time.
    void recover() const;

    // ---- who may change what ----------------------------------------------------
    // The line that refuses `path` (in the state `info`) because another
    // account could change it, naming the fix; empty when only this account
    // and root can.
    static std::string refusalLine(const std::string& path, const struct stat& info);
    // Sends a refusal line to the warning log, when there is one (the
    // console gets it from the caller).
    void logRefusal(const std::string& line) const;
    // Throws "EM0068" (with that line on the console and in the log) when
    // others may change `path`.
    void refuseIfOthersMayChange(const std::string& path, const struct stat& info) const;
    // The file at `path` (in the state `info`) and the folders through which
    // it could be replaced: the folder that holds it under that name, the
    // key store folder when that is the folder above, and for a link the
    // folder that really holds the file.
    void refuseUnsafePlaces(const std::string& path, const struct stat& info,
                            const std::string& keyStore) const;

private:
    template <typename Entry>
    std::shared_ptr<const std::vector<Entry>> scanAndPublish(
        std::shared_ptr<const std::vector<Entry>>& published,
        const std::function<std::shared_ptr<const std::vector<Entry>>(std::vector<Entry>&)>& scan) const;
    std::string announceScan() const;
    void refuseIfOthersMayChangeFolder(const std::string& folder) const;
    std::shared_ptr<const std::vector<std::string>> userCandidates(const std::string& folder,
                                                                   const struct stat& info) const;

    const std::string _folder;
    const bool _partnerEditsByPages;
    PasswordGuard& _guard;
    Poco::Logger* const _warningLog;
    const AtomicFile::Faults _faultTable;
    const AtomicFile::Faults* const _faults;  // &_faultTable when it has any, else null

    mutable std::mutex _listLock;
    mutable UserListPtr _users;        // guarded by _listLock
    mutable PartnerListPtr _partners;  // guarded by _listLock

    // The names of a walked folder, kept while it stays as it was.
    struct FolderWalk;
    mutable std::mutex _walkLock;
    mutable std::map<std::string, std::shared_ptr<const FolderWalk>> _walks;  // guarded by _walkLock
    mutable std::atomic<unsigned long> _folderWalks{0};

    mutable std::recursive_mutex _partnerFileLock;
    mutable std::mutex _userLocksLock;
    mutable std::map<std::string, std::shared_ptr<std::mutex>> _userLocks;  // guarded by _userLocksLock
};
