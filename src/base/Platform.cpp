#include "base/Platform.h"

#include <Poco/Path.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__APPLE__)
#include <membership.h>
#include <sys/acl.h>
#endif

#include <cstring>

void Platform::limitMemoryPools() {
#if defined(__GLIBC__)
    // glibc gives each of the 16 workers a malloc arena of its own, and each
    // keeps the memory its busiest request needed: about 4 MB more resident
    // memory under load for no measurable gain in speed over two arenas.
    mallopt(M_ARENA_MAX, 2);
#endif
}

void Platform::releaseFreeMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

bool Platform::syncToDisk(int fd) {
#if defined(__APPLE__)
    if (::fcntl(fd, F_FULLFSYNC) == 0) return true;
#endif
    return ::fsync(fd) == 0;
}

std::string Platform::logFolder() {
    Poco::Path folder(Poco::Path::home());
#if defined(__APPLE__)
    folder.pushDirectory("Library");
    folder.pushDirectory("Logs");
#else
    // A relative XDG_STATE_HOME is invalid and is to be ignored.
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && state[0] == '/') {
        folder = Poco::Path(std::string(state));
        folder.makeDirectory();
    } else {
        folder.pushDirectory(".local");
        folder.pushDirectory("state");
    }
#endif
    folder.pushDirectory("zavorori");
    return folder.toString();
}

namespace {

#if defined(__APPLE__)
// An allow entry of the extended access control list that grants another
// account than the owner any right to change the file or folder (or what
// is in a folder). macOS keeps these lists apart from the mode bits.
bool aclLetsOthersWrite(const std::string& path, uid_t owner) {
    acl_t acl = ::acl_get_file(path.c_str(), ACL_TYPE_EXTENDED);
    if (!acl) return false;
    uuid_t ownerId;
    const bool ownerKnown = ::mbr_uid_to_uuid(owner, ownerId) == 0;
    bool writable = false;
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; !writable && ::acl_get_entry(acl, which, &entry) == 0;
         which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        if (::acl_get_tag_type(entry, &tag) != 0 || tag != ACL_EXTENDED_ALLOW) continue;
        void* qualifier = ::acl_get_qualifier(entry);
        const bool owners = qualifier && ownerKnown && std::memcmp(qualifier, ownerId, sizeof(uuid_t)) == 0;
        if (qualifier) ::acl_free(qualifier);
        if (owners) continue;
        acl_permset_t rights;
        if (::acl_get_permset(entry, &rights) != 0) continue;
        for (acl_perm_t right :
             {ACL_WRITE_DATA, ACL_APPEND_DATA, ACL_DELETE, ACL_DELETE_CHILD, ACL_WRITE_ATTRIBUTES,
              ACL_WRITE_EXTATTRIBUTES, ACL_WRITE_SECURITY, ACL_CHANGE_OWNER})
            if (::acl_get_perm_np(rights, right) == 1) writable = true;
    }
    ::acl_free(acl);
    return writable;
}
#endif

}  // namespace

std::string Platform::othersMayChange(const std::string& path, const struct stat& info) {
    std::string why;
    const uid_t self = ::geteuid();
    if (info.st_uid != self && info.st_uid != 0)
        why = "owned by another account (uid " + std::to_string(info.st_uid) + ")";
    const char* writers = (info.st_mode & S_IWOTH)   ? "everyone"
                          : (info.st_mode & S_IWGRP) ? "its group"
                                                     : nullptr;
    if (writers) why += std::string(why.empty() ? "" : " and ") + "writable by " + writers;
#if defined(__APPLE__)
    if (!writers && aclLetsOthersWrite(path, info.st_uid))
        why += std::string(why.empty() ? "" : " and ") + "writable by others through its access control list";
#else
    (void)path;
#endif
    return why;
}
