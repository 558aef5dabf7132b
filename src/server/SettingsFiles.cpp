/*
 * Finds which settings file decides the allowed web pages, and edits that list in the user's file.
 * inForce puts the existing files in order of precedence, and origins takes the list from the
 * first that has it, unless the machine's file locks the setting. edit builds on both: it works
 * out the current list, checks the requested origin with refusal, changes the entries and writes
 * them back through withValue, which leaves the other settings as they were. The helpers report
 * trouble by throwing, and edit turns that into a message and a result of 1.
 */
#include "server/SettingsFiles.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/String.h>
#include <Poco/Util/PropertyFileConfiguration.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "base/AtomicFile.h"
#include "server/OriginPolicy.h"
#include "server/SSLInit.h"

const char* const SettingsFiles::MACHINE_FILE = "/etc/zavorori/zavorori.properties";
const char* const SettingsFiles::MACHINE_FILE_VARIABLE = "ZAV_MACHINE_SETTINGS";
const char* const SettingsFiles::ORIGINS_KEY = "WebSocketServer.allowedOrigins";
const char* const SettingsFiles::LOCK_KEY = "WebSocketServer.allowedOriginsLocked";

namespace {

using Properties = Poco::AutoPtr<Poco::Util::PropertyFileConfiguration>;

Properties load(const std::string& path) {
    try {
        return Properties(new Poco::Util::PropertyFileConfiguration(path));
    } catch (const Poco::Exception& e) {
        throw std::runtime_error("cannot read " + path + ": " + e.displayText());
    }
}

// The same file, whatever path reached it.
bool sameFile(const std::string& a, const std::string& b) {
    // False when either file is missing, so a path that does not exist matches nothing, not even
    // itself.
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool isLocalHost(const std::string& canonical) {
    const size_t host = canonical.find("://") + 3;
    const size_t end = canonical.rfind(':');
    const std::string name =
        canonical.substr(host, end == std::string::npos || end < host ? std::string::npos : end - host);
    return name == "localhost" || name == "127.0.0.1" || name == "[::1]";
}

// The folder of the user's file, locked for one edit (the lock goes with the descriptor).
class FolderLock {
public:
    // LOCK_EX waits until another holder lets go, so an edit started at the same moment is
    // delayed, not refused. The folder must exist already.
    explicit FolderLock(const std::string& folder) : _fd(::open(folder.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (_fd < 0 || ::flock(_fd, LOCK_EX) != 0)
            throw std::runtime_error("cannot lock " + folder + ": " + std::strerror(errno));
    }
    ~FolderLock() {
        if (_fd >= 0) ::close(_fd);
    }
    // A copy would close the same descriptor twice.
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int _fd;
};

}  // namespace

std::string SettingsFiles::machineFile() {
    const char* given = std::getenv(MACHINE_FILE_VARIABLE);
    // A variable that is set but empty counts as not set.
    return given && *given ? std::string(given) : std::string(MACHINE_FILE);
}

std::string SettingsFiles::userFile() { return SSLInit::defaultIdentityFolder() + "zavorori.properties"; }

// The order is the precedence: files beside the executable, then the user's, then the machine's. A
// file reached by two paths, through a link for example, is listed once, at its earlier place.
std::vector<std::string> SettingsFiles::inForce(const std::vector<std::string>& besideExecutable) {
    std::vector<std::string> files;
    std::vector<std::string> candidates = besideExecutable;
    candidates.push_back(userFile());
    candidates.push_back(machineFile());
    for (const std::string& file : candidates) {
        if (!exists(file)) continue;
        bool seen = false;
        for (const std::string& earlier : files) seen = seen || sameFile(earlier, file);
        if (!seen) files.push_back(file);
    }
    return files;
}

// The machine's file comes last in precedence, so its lock has to be looked for first, in a pass
// of its own. Only without a lock does the second pass let the first file with the key decide.
SettingsFiles::Origins SettingsFiles::origins(const std::vector<std::string>& files) {
    Origins found;
    found.setting = OriginPolicy::DEFAULT_ORIGINS;
    const std::string machine = machineFile();
    for (const std::string& file : files) {
        if (!sameFile(file, machine)) continue;
        Properties settings = load(file);
        bool locked = false;
        try {
            locked = settings->getBool(LOCK_KEY, false);
        } catch (const Poco::Exception&) {
            throw std::runtime_error(std::string(LOCK_KEY) + " in " + file + " is neither true nor false");
        }
        // Without the lock the machine's file is an ordinary one, and its list counts only if no
        // earlier file has the key.
        if (!locked) break;
        found.locked = true;
        // A lock without a list holds the built-in default in place, and found.file stays empty.
        if (settings->hasProperty(ORIGINS_KEY)) {
            found.setting = settings->getString(ORIGINS_KEY);
            found.file = file;
        }
        // The other files' lists are not used, only named in ignored. They are still loaded, so
        // one that cannot be read makes this throw even under a lock.
        for (const std::string& other : files)
            if (other != file && load(other)->hasProperty(ORIGINS_KEY)) found.ignored.push_back(other);
        return found;
    }
    for (const std::string& file : files) {
        Properties settings = load(file);
        // Presence decides, not content: a key with an empty value ends the search too, and later
        // files are not consulted.
        if (!settings->hasProperty(ORIGINS_KEY)) continue;
        found.setting = settings->getString(ORIGINS_KEY);
        found.file = file;
        break;
    }
    return found;
}

// Returns the reason an origin may not be added or removed, empty when it is acceptable. It judges
// the text alone; whether the list is locked or already has the entry is for edit to find out.
std::string SettingsFiles::refusal(const std::string& origin) {
    const std::string text = Poco::trim(origin);
    if (text == "*") return "* would let every web site you open use your keys; name the sites one by one";
    // A comma or a blank inside would turn one argument into several entries once it is written to
    // the list.
    if (text.empty() || text.find_first_of(", \t\r\n") != std::string::npos)
        return "give one origin (scheme://host or scheme://host:port)";
    const std::string canonical = OriginPolicy::canonical(text);
    if (canonical.empty())
        return "not an origin (scheme://host or scheme://host:port, as the address bar shows it without the "
               "path)";
    const std::string scheme = canonical.substr(0, canonical.find("://"));
    if (scheme != "https" && scheme != "http") return "only http and https pages open WebSockets";
    if (scheme == "http" && !isLocalHost(canonical))
        return "a page of another machine sent over plain HTTP can be changed by anyone on the network "
               "between; allow its https:// address";
    return std::string();
}

// Puts the new value where the key first stands, drops its later duplicates, and copies comments
// and other settings through. Without the key the assignment is added at the end. For key k and
// value 2, the lines "a = 1", "k = 0", "k = 5" become "a = 1", "k = 2".
std::string SettingsFiles::withValue(const std::string& text, const std::string& key,
                                     const std::string& value) {
    std::istringstream in(text);
    std::ostringstream out;
    std::string line;
    bool written = false, continued = false;
    // Only an odd number of backslashes at the end continues a line: in a pair the first escapes
    // the second, so one or three continue it and two do not.
    auto continues = [](const std::string& l) {
        size_t slashes = 0;
        for (size_t i = l.size(); i > 0 && l[i - 1] == '\\'; --i) ++slashes;
        return slashes % 2 == 1;
    };
    while (std::getline(in, line)) {
        if (continued) {  // a continuation line of a dropped assignment
            continued = continues(line);
            continue;
        }
        const std::string trimmed = Poco::trimLeft(line);
        // The key ends at the first separator. A line without one gives npos, and the whole line
        // is then compared as the key.
        const size_t end = trimmed.find_first_of("=: \t");
        const bool comment = trimmed.empty() || trimmed[0] == '#' || trimmed[0] == '!';
        if (!comment && trimmed.substr(0, end) == key) {
            if (!written) out << key << " = " << value << "\n";
            written = true;
            // The old value may run over several lines; they have to go with it, or the rest would
            // be read as settings of their own.
            continued = continues(line);
            continue;
        }
        // The last line gets a line end even if it had none, so an assignment added below starts
        // on its own line.
        out << line << "\n";
    }
    std::string result = out.str();
    if (!written) result += key + " = " + value + "\n";
    return result;
}

// Handles "allowed" (prints the list), "allow" and "disallow". Returns 0 when the list is shown or
// already is as wanted or was changed, and 1 when the request was refused or failed.
int SettingsFiles::edit(const std::string& what, const std::string& origin,
                        const std::vector<std::string>& besideExecutable, std::ostream& out) {
    try {
        const std::string user = userFile();
        const Origins current = origins(inForce(besideExecutable));
        // Throws on a list that is not valid, so such a list is reported at the end and never
        // rewritten.
        const OriginPolicy policy(current.setting);
        const std::string from = current.file.empty() ? std::string("the built-in default") : current.file;
        if (what == "allowed") {
            out << "Web pages allowed to use this service (" << ORIGINS_KEY << " from " << from
                << (current.locked ? ", locked by this machine's settings" : "") << "):\n";
            if (policy.allowsAny()) out << "  * (every web page)\n";
            for (const std::string& entry : policy.entries())
                if (entry != "*") out << "  " << entry << "\n";
            if (policy.entries().empty()) out << "  (none)\n";
            return 0;
        }
        const std::string why = refusal(origin);
        if (!why.empty()) {
            out << "Not " << (what == "allow" ? "allowed" : "changed") << ": " << origin << ": " << why
                << "\n";
            return 1;
        }
        const std::string wanted = OriginPolicy::canonical(Poco::trim(origin));
        // Written as the address bar shows it: without the scheme's own port.
        std::string written = wanted;
        for (const char* port : {"https:443", "http:80"}) {
            const std::string text = port;
            const std::string scheme = text.substr(0, text.find(':')) + "://";
            const std::string suffix = text.substr(text.find(':'));
            if (written.rfind(scheme, 0) == 0 && written.size() > suffix.size() &&
                written.compare(written.size() - suffix.size(), suffix.size(), suffix) == 0)
                written.resize(written.size() - suffix.size());
        }
        if (current.locked) {
            out << "Nothing changed: the web pages allowed on this machine are set by its administrator ("
                << LOCK_KEY << " in " << machineFile() << ")\n";
            return 1;
        }
        // A file before the user's decides: an edit of the user's file would change nothing.
        if (!current.file.empty() && !sameFile(current.file, user) &&
            !sameFile(current.file, machineFile())) {
            out << "Nothing changed: " << ORIGINS_KEY << " is set in " << current.file
                << ", which comes before " << user << "; change it there\n";
            return 1;
        }
        // Starts from the list in force, whichever file it came from. The first edit therefore
        // copies the built-in default or the machine's list into the user's file with the change
        // made, and from then on the user's file decides.
        std::vector<std::string> entries;
        bool present = false;
        for (const std::string& entry : policy.entries()) {
            // Compared in canonical form, so an entry is found however it was spelled; the entries
            // that stay keep their own spelling.
            if (OriginPolicy::canonical(entry) == wanted) {
                present = true;
                if (what == "allow") entries.push_back(entry);
            } else {
                entries.push_back(entry);
            }
        }
        if (what == "allow" && (present || policy.allowsAny())) {
            out << "Already allowed: " << written
                << (policy.allowsAny() ? " (the list is *, every page)" : "") << "\n";
            return 0;
        }
        // Only an entry of its own can be removed. An origin let in by a wider entry, such as *,
        // is refused with 1, because narrowing that entry would affect other pages.
        if (what == "disallow" && !present) {
            if (policy.allowsAny() || policy.allows(wanted)) {
                out << "Nothing changed: " << written << " is allowed by another entry of " << from << " ("
                    << policy.text() << ")\n";
                return 1;
            }
            out << "Not allowed anyway: " << written << "\n";
            return 0;
        }
        if (what == "allow") entries.push_back(written);
        std::string value;
        // Removing the last entry leaves an empty value, yet the key is still written. It is then
        // still found in the user's file, so the built-in default does not come back.
        for (const std::string& entry : entries) value += (value.empty() ? "" : ", ") + entry;

        std::string folder = SSLInit::defaultIdentityFolder();
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        // Comes before the lock, which opens the folder itself.
        if (AtomicFile::makeFolders(folder) != 0) throw std::runtime_error("cannot make " + folder);
        FolderLock lock(folder);
        std::string text;
        const int rc = AtomicFile::read(user, text, 1 << 20);
        // ENOENT only means the user has no file yet, and the write makes it. Any other error
        // stops here, before a file whose content could not be read is replaced.
        if (rc != 0 && rc != ENOENT)
            throw std::runtime_error("cannot read " + user + ": " + std::strerror(rc));
        if (!AtomicFile::write(user, withValue(text, ORIGINS_KEY, value)))
            throw std::runtime_error("cannot write " + user);
        out << (what == "allow" ? "Allowed: " : "No longer allowed: ") << written << " (" << ORIGINS_KEY
            << " in " << user << "); a running service applies it within 2 seconds\n";
        // Removing the exact entry may not be enough, so the new list is asked again and the user
        // is told when another entry still lets the origin in.
        if (what == "disallow" && OriginPolicy(value).allows(wanted))
            out << "Note: " << written << " is still allowed by another entry: " << value << "\n";
        return 0;
    } catch (const std::exception& e) {
        out << "Nothing changed: " << e.what() << "\n";
        return 1;
    }
}
