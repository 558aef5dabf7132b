#pragma once

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>

#include "pki/PartnerEntry.h"
#include "pki/UserEntry.h"

namespace Poco {
class Logger;
}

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
class KeyStoreFolder {
public:
    // ---- settings --------------------------------------------------------
    // The folder is the home folder with "morvessa" appended, unless a folder
    // was set here (configuration, tests); an empty path restores the default.
    static void setPath(const std::string& path);
    static std::string path();
    // Refusals of what others may change also go to this log (the
    // service's), besides the console; none when null.
    static void setWarningLog(Poco::Logger* log);
    // Whether pages may import into and delete from the partner file
    // (setting KeyStore.partnerEdits: "pages", or "off" where the
    // administrator manages the file). Pages may until told otherwise.
    static void setPartnerEditsByPages(bool allowed);
    static bool partnerEditsByPages();

    // ---- paths -------------------------------------------------------------
    // The key store folder, with `sub1` appended as a further folder and
    // `sub2` as a relative path when they are not empty.
    static std::string pathTo(const std::string& sub1 = std::string(),
                              const std::string& sub2 = std::string());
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
    static UserListPtr scanUsers();
    static PartnerListPtr scanPartners();
    // Walks of the key store folder done by this process so far.
    static unsigned long folderWalkCount();
    // The lists published by the latest scans (empty before any scan).
    static UserListPtr latestUsers();
    static PartnerListPtr latestPartners();

    // ---- the partner file -----------------------------------------------------
    // Copies "TP.pfx" from the working folder (or its parent) to `target`
    // when the partner file is missing. Throws "EM0020" when there is none.
    // Holds partnerFileLock() and copies only when `target` is still missing,
    // so a copy never replaces a partner file that another request just
    // wrote. A candidate is copied only when it is a regular file (not a
    // link), owned by this user or root and writable by no one else; others
    // are skipped with a console line naming them.
    static void provisionPartnerFile(const std::string& target);
    // Reads a provisioning candidate under those rules: 0, or ENOENT when
    // there is none, or another errno; `refusal` says why a file that exists
    // may not be used.
    static int readPartnerSource(const std::string& path, std::string& content, std::string& refusal);
    // The partner file of the key store folder itself, for requests that
    // name no user (the card): the folder is made (owner-only) when missing
    // and the partner file provisioned. Returns its path. Throws "EM0020",
    // "EM0096", or a plain exception when the folder cannot be made.
    static std::string preparePartnerFile();

    // ---- locks -----------------------------------------------------------------
    // Every writer of the partner file (imports, deletes, logins,
    // provisioning) holds this lock from opening the file until its last
    // write, so that two requests never lose each other's edits. Readers do
    // not need it: every write replaces the file whole. Recursive, because a
    // writer's own scans may provision.
    static std::recursive_mutex& partnerFileLock();
    // A lock for the key files of one user (named by its folder): a
    // rewrite opens, changes and writes them under it, so two rewrites of
    // one user never interleave while other users' requests go on.
    static std::shared_ptr<std::mutex> userFileLock(const std::string& userFolder);

    // Finishes or undoes the changes that a crash left half done in the key
    // store folder, its users' folders and the folders that their key files'
    // links (and the partner file's) lead to, and removes the temporary files
    // of interrupted writes (see AtomicFile::recover). Opening a file does
    // the same for its folder, and the folder its link leads to, the first
    // time.
    static void recover();

    // ---- who may change what ----------------------------------------------------
    // The line that refuses `path` (in the state `info`) because another
    // account could change it, naming the fix; empty when only this account
    // and root can.
    static std::string refusalLine(const std::string& path, const struct stat& info);
    // Sends a refusal line to the warning log, when there is one (the
    // console gets it from the caller).
    static void logRefusal(const std::string& line);
    // Throws "EM0068" (with that line on the console and in the log) when
    // others may change `path`.
    static void refuseIfOthersMayChange(const std::string& path, const struct stat& info);
    // The file at `path` (in the state `info`) and the folders through which
    // it could be replaced: the folder that holds it under that name, the
    // key store folder when that is the folder above, and for a link the
    // folder that really holds the file.
    static void refuseUnsafePlaces(const std::string& path, const struct stat& info,
                                   const std::string& keyStore);
};
