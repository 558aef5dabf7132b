/*
 * Copies key files by reading them whole, up to the PKCS#12 size limit, and writing the content
 * through AtomicFile. copy() replaces a given target, while make() picks a time-stamped name and
 * moves on to another when it is taken.
 */
#include "pki/KeyFileBackup.h"

#include "base/AtomicFile.h"
#include "base/Message.h"
#include "base/TextCodec.h"
#include "pki/PartnerFileCache.h"
#include "pki/Pkcs12File.h"

std::string KeyFileBackup::pathFor(const std::string& path) {
    std::string stamp;
    TextCodec::getYYYYMMDDHHMMSS(stamp);
    const std::string out = path + "." + stamp;
    Message::info("計算備份位置:%s ", out.c_str());
    return out;
}

bool KeyFileBackup::copy(const std::string& source, const std::string& target,
                         const AtomicFile::Faults* faults) {
    Message::info("檔案備份:%s --> %s", source.c_str(), target.c_str());
    std::string content;
    // A failed read skips the write, so the target is not touched.
    const bool copied = AtomicFile::read(source, content, Pkcs12File::MAX_FILE_SIZE) == 0 &&
                        AtomicFile::write(target, content, faults);
    // Runs after a failed write too, so the cache is not relied on for the target.
    PartnerFileCache::forget(target);
    if (!copied) {
        Message::warning("檔案備份失敗:%s --> %s", source.c_str(), target.c_str());
        return false;
    }
    return true;
}

bool KeyFileBackup::make(const std::string& path, std::string& backup, const AtomicFile::Faults* faults) {
    const std::string base = pathFor(path);
    backup = base;
    std::string content;
    if (AtomicFile::read(path, content, Pkcs12File::MAX_FILE_SIZE) != 0) return false;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        // Tries the base name, then "-1" up to "-999".
        if (attempt > 0) backup = base + "-" + std::to_string(attempt);
        bool taken = false;
        Message::info("檔案備份:%s --> %s", path.c_str(), backup.c_str());
        if (AtomicFile::create(backup, content, taken, faults)) return true;
        // Failed for a reason other than the name, so another name would not help.
        if (!taken) break;
    }
    Message::warning("檔案備份失敗:%s --> %s", path.c_str(), backup.c_str());
    return false;
}
