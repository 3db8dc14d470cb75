/*
 * Finds the ttys a module may sit on, who is using them, and why one cannot be opened. Listing and
 * serial lookup start from the driver's device descriptions; holders are gathered from /proc/locks
 * and from the descriptor links under /proc, merged by PID. The failure diagnosis repeats the
 * opening step by step and stops at the first step that explains it, using the holder functions
 * for its wording. The two C functions at the end wrap the serial lookup and the diagnosis, keep
 * exceptions inside and copy the text into the caller's buffer.
 */
#include "devices.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "posix_serial/tty_discovery.h"

namespace usbdaq::tool {

namespace fs = std::filesystem;

namespace {

// An ID without an entry in the group database is shown as its number. The name is copied at once,
// since getgrgid may reuse its storage on the next call.
std::string groupName(gid_t gid) {
    if (const group* g = getgrgid(gid)) return g->gr_name;
    return std::to_string(gid);
}

std::string userName(uid_t uid) {
    if (const passwd* p = getpwuid(uid)) return p->pw_name;
    return std::to_string(uid);
}

// Written as ls shows it: a character device with mode 0660 gives "crw-rw----". The mask 0400
// moves right one bit per letter, from the owner's read bit to the others' execute bit.
std::string modeText(mode_t mode) {
    std::string t = S_ISCHR(mode) ? "c" : S_ISDIR(mode) ? "d" : S_ISREG(mode) ? "-" : "?";
    const char* rwx = "rwxrwxrwx";
    for (int bit = 0; bit < 9; ++bit) t += (mode & (0400 >> bit)) ? rwx[bit] : '-';
    return t;
}

// Why this user may not open a node with these permissions, and what helps.
std::string accessAdvice(const std::string& path, const struct stat& st) {
    const std::string group = groupName(st.st_gid);
    std::string text = fmt::format("{} is {}:{} {}", path, userName(st.st_uid), group, modeText(st.st_mode));
    // Joining the group helps only if the group may both read and write: 0660 passes the test,
    // 0640 and 0600 do not, and then the udev rule is the one remedy named.
    if ((st.st_mode & 060) == 060)
        text += fmt::format("; join the group {0}: sudo usermod -aG {0} $USER, then log in again", group);
    text += " (or install the udev rule packaging/60-usbdaq.rules, which gives the logged-in user access)";
    return text;
}

std::string kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a pipe";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a character device";
}

struct HolderList;
void addLockHolders(HolderList& list, const struct stat& st);

// Collects processes without repeats, so one that both locks the node and has it open appears
// once. The set starts with this process's own PID, which keeps the tool from naming itself as the
// other program.
struct HolderList {
    std::vector<Holder> holders;
    std::set<int> seen{static_cast<int>(getpid())};
    void add(int pid) {
        if (!seen.insert(pid).second) return;
        holders.push_back({pid, driver::readAttribute(fmt::format("/proc/{}/comm", pid))});
    }
};

// Whether this process holds the advisory lock on the node `st` (the
// library's lock, taken through another handle of this program).
bool lockedByThisProcess(const struct stat& st) {
    HolderList list;
    // Forgets the own PID put there at construction; otherwise add() would drop the very entry
    // looked for here.
    list.seen.clear();
    addLockHolders(list, st);
    return std::ranges::any_of(list.holders, [](const Holder& h) { return h.pid == static_cast<int>(getpid()); });
}

// Whether a descriptor of this process has `path` open.
bool openInThisProcess(const std::string& path) {
    std::error_code ec;
    // The links in /proc/self/fd show resolved paths, so a symlink given as the name has to be
    // resolved before the two can be compared.
    const fs::path target = fs::canonical(path, ec);
    if (ec) return false;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code linkError;
        if (fs::read_symlink(fd.path(), linkError) == target && !linkError) return true;
    }
    return false;
}

std::string alreadyOpenHere(const std::string& path) {
    return fmt::format("already open in this process: {} is open through another handle of this program; "
                       "close that one first (one module at a time)",
                       path);
}

// Matches by the file system's device number and the inode, not by name, so a lock taken through
// another path to the same node is found too.
void addLockHolders(HolderList& list, const struct stat& st) {
    // Locks are listed for everyone: "1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF".
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        if (line.find("->") != std::string::npos) continue;  // a waiter, not a holder
        std::istringstream in(line);
        std::string number, kind, advisory, mode, where;
        int pid = 0;
        if (!(in >> number >> kind >> advisory >> mode >> pid >> where)) continue;
        unsigned maj = 0, min = 0;
        unsigned long long inode = 0;
        // Device numbers are hexadecimal and the inode is decimal: "00:05:87" is major 0, minor 5,
        // inode 87. A line that does not parse is skipped.
        if (std::sscanf(where.c_str(), "%x:%x:%llu", &maj, &min, &inode) != 3) continue;
        if (maj == major(st.st_dev) && min == minor(st.st_dev) && inode == st.st_ino) list.add(pid);
    }
}

}  // namespace

// Lock holders alone, without processes that merely have the node open. A path that cannot be
// looked up gives an empty list.
std::vector<Holder> lockHoldersOf(const std::string& path) {
    HolderList list;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) addLockHolders(list, st);
    return list.holders;
}

// Lock holders come first in the result, then processes found by their open descriptors. If the
// path cannot be resolved or /proc cannot be listed, the lock holders found so far are still
// returned.
std::vector<Holder> holdersOf(const std::string& path) {
    HolderList list;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return list.holders;
    addLockHolders(list, st);
    std::vector<Holder>& holders = list.holders;
    // Open files: only this user's processes (all of them for root) can be looked into.
    std::error_code ec;
    const fs::path target = fs::canonical(path, ec);
    if (ec) return holders;
    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
        const std::string name = proc.path().filename().string();
        // Process directories have purely numeric names; this passes over entries such as "self"
        // and also makes the stoi below possible.
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::error_code fdError;
        // A descriptor directory that may not be read yields an empty iteration, so that process
        // is skipped and the scan goes on.
        for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fdError)) {
            std::error_code linkError;
            if (fs::read_symlink(fd.path(), linkError) == target && !linkError) {
                list.add(std::stoi(name));
                break;
            }
        }
    }
    return holders;
}

// Gives a phrase that fits as the subject of a sentence, e.g. "PID 812 (cat), PID 900". An empty
// list still needs a subject, as the holder may be a process whose descriptors this user cannot
// read.
std::string describeHolders(const std::vector<Holder>& holders) {
    if (holders.empty()) return "another program";
    std::string out;
    for (const Holder& h : holders) {
        if (!out.empty()) out += ", ";
        out += h.program.empty() ? fmt::format("PID {}", h.pid) : fmt::format("PID {} ({})", h.pid, h.program);
    }
    return out;
}

// One entry per attached tty, in the driver's order, including those whose device node is missing.
// With no setting the first entry is marked as device zero; otherwise the mark goes to an entry
// whose resolved path equals the resolved setting, and possibly to none.
std::vector<TtyEntry> listTtys(const Places& places, const std::string& setting) {
    std::vector<TtyEntry> entries;
    std::error_code ec;
    const fs::path settingPath = setting.empty() ? fs::path() : fs::weakly_canonical(setting, ec);
    for (const driver::AttachedDevice& found : driver::describeDevices(places.sysClassTty)) {
        TtyEntry e;
        e.name = found.name;
        e.path = (fs::path(places.devDir) / found.name).string();
        e.serial = found.serial;
        e.vendorId = found.vendorId;
        e.productId = found.productId;
        e.manufacturer = found.manufacturer;
        e.product = found.product;
        struct stat st {};
        e.present = stat(e.path.c_str(), &st) == 0;
        if (e.present) {
            // access() asks about the permissions without opening the tty, so listing does not
            // disturb a module in use.
            e.mayOpen = access(e.path.c_str(), R_OK | W_OK) == 0;
            if (!e.mayOpen) e.access = fmt::format("needs group {} (or the udev rule)", groupName(st.st_gid));
            e.heldBy = holdersOf(e.path);
        } else {
            e.access = "no device node";
        }
        if (setting.empty()) {
            e.deviceZero = entries.empty();
        } else {
            std::error_code pathError;
            e.deviceZero = fs::weakly_canonical(e.path, pathError) == settingPath && !pathError;
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

// "serial:A1" gives "A1", and "/dev/ttyUSB0" gives nullopt. A bare "serial:" gives an empty
// string, which differs from nullopt: the name was still meant as a serial number.
std::optional<std::string> serialOfDeviceName(const std::string& name) {
    constexpr std::string_view prefix = "serial:";
    if (!name.starts_with(prefix)) return std::nullopt;
    return name.substr(prefix.size());
}

// Fills either the path or the failure text, and callers tell the cases apart by whether the path
// is empty. Several matches are refused rather than settled by picking one, and the message lists
// their ttys so the user can choose.
SerialLookup deviceOfSerial(const Places& places, const std::string& serial) {
    const auto attached = driver::describeDevices(places.sysClassTty);
    const auto matching = driver::withSerial(attached, serial);
    auto tty = [&](const driver::AttachedDevice& d) { return (fs::path(places.devDir) / d.name).string(); };
    if (matching.size() == 1) return {tty(matching.front()), {}};
    auto listed = [&](const std::vector<driver::AttachedDevice>& devices) {
        std::string out;
        for (const auto& d : devices)
            out += fmt::format("{}{} ({})", out.empty() ? "" : ", ", d.serial.empty() ? "no serial" : d.serial, tty(d));
        return out;
    };
    if (matching.size() > 1)
        return {{}, fmt::format("{} modules have the serial number {}: {}; name one by its tty instead",
                                matching.size(), serial, listed(matching))};
    if (attached.empty())
        return {{}, fmt::format("no module with serial number {}: no module is attached (no tty of the {} driver in {})",
                                serial, driver::chipDriverName(), places.sysClassTty)};
    return {{}, fmt::format("no module with serial number {}; attached: {}", serial, listed(attached))};
}

// Checks run in the order an open would meet them: a tty to try, the node's existence, its type,
// the open itself, then terminal, lock and other users. Later checks rely on earlier ones; the
// lock test, for instance, needs the descriptor and the stat result. An empty setting means the
// first tty discovered.
std::string openFailureCause(const Places& places, const std::string& setting, const Remedies& remedies) {
    std::string path = setting;
    if (path.empty()) {
        const auto ttys = driver::discoverDevices(places.sysClassTty);
        if (ttys.empty())
            return fmt::format("no module attached: no tty of the {} driver in {}; plug the module in, name its "
                               "tty with {}, or try {}",
                               driver::chipDriverName(), places.sysClassTty, remedies.nameTty,
                               remedies.virtualModule);
        path = (fs::path(places.devDir) / ttys.front()).string();
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        // Saved at once, because the discovery calls below may change errno before the message is
        // built.
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) {
            const auto ttys = driver::discoverDevices(places.sysClassTty);
            std::string attached =
                ttys.empty() ? "no module is attached"
                             : fmt::format("the first module attached is {}", (fs::path(places.devDir) / ttys.front()).string());
            return fmt::format("no such file: {} does not exist; {} (`usbdaq list` shows the attached modules)", path,
                               attached);
        }
        if (error == EACCES) return fmt::format("permission denied: cannot look up {}: {}", path, std::strerror(error));
        return fmt::format("{}: {}", path, std::strerror(error));
    }
    // Tested before the open, so a file of another kind is reported without being opened.
    if (!S_ISCHR(st.st_mode))
        return fmt::format("not a tty: {} is {}; name the module's tty, e.g. /dev/ttyUSB0 (`usbdaq list` shows them)",
                           path, kindOf(st.st_mode));
    // O_NONBLOCK keeps the open from waiting for a carrier signal, and O_NOCTTY keeps the tty from
    // becoming this process's controlling terminal.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == EACCES || error == EPERM) return "permission denied: " + accessAdvice(path, st);
        // Checked before the general EBUSY answer: holdersOf leaves this process out, so the user
        // would be told to look for another program.
        if (error == EBUSY && openInThisProcess(path)) return alreadyOpenHere(path);
        if (error == EBUSY)
            return fmt::format("in use by another program: {} holds {} for itself; wait until it is done or stop it",
                               describeHolders(holdersOf(path)), path);
        return fmt::format("{}: {}", path, std::strerror(error));
    }
    // The node did open, so the cause must lie in what it is or who else uses it. The flock below
    // is a probe: if it succeeds, closing fd gives the lock up again. Such a lock belongs to the
    // open file, not the process, so a second handle in this same program also makes it fail;
    // hence the test for the own PID before another program is blamed.
    std::string cause;
    if (!isatty(fd)) {
        cause = fmt::format("not a tty: {} is a character device but not a terminal; name the module's tty, "
                            "e.g. /dev/ttyUSB0 (`usbdaq list` shows them)",
                            path);
    } else if (const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
               locked && lockedByThisProcess(st)) {
        cause = alreadyOpenHere(path);
    } else if (locked) {
        // The lock's holder is the program using the module; others may have
        // the tty open without using it (the pseudo-terminal's own server).
        cause = fmt::format("in use by another program: {} has locked {}; wait until it is done or stop it",
                            describeHolders(lockHoldersOf(path)), path);
    } else if (auto holders = holdersOf(path); !holders.empty()) {
        // The descriptor opened above is still open during this scan, but it does not count, as
        // the list leaves out the own PID.
        cause = fmt::format("in use by another program: {} has {} open; stop it and try again",
                            describeHolders(holders), path);
    }
    ::close(fd);
    return cause;  // empty: the tty opens now; the library's own words stand
}

}  // namespace usbdaq::tool

namespace {

// Works like snprintf: cuts the text to fit, ends it with a NUL, and returns the full length
// without the NUL. "cause" into 4 bytes stores "cau" and returns 5, so a result of size or more
// means it was cut. A null buffer or size 0 just asks for the length.
std::size_t copyOut(const std::string& text, char* out, std::size_t size) {
    if (out != nullptr && size > 0) {
        const std::size_t n = std::min(text.size(), size - 1);
        std::memcpy(out, text.data(), n);
        out[n] = '\0';
    }
    return text.size();
}

}  // namespace

// Sets *found to 1 when text is the tty's path and to 0 when it is the reason there is none. A
// null directory keeps the default from Places, a null serial counts as an empty one, and found
// itself may be null.
extern "C" std::size_t usbdaq_device_of_serial(const char* serial, const char* sysClassTty, const char* devDir,
                                               int* found, char* text, std::size_t size) {
    std::string answer;
    int ok = 0;
    try {
        usbdaq::tool::Places places;
        if (sysClassTty != nullptr) places.sysClassTty = sysClassTty;
        if (devDir != nullptr) places.devDir = devDir;
        const auto lookup = usbdaq::tool::deviceOfSerial(places, serial != nullptr ? serial : "");
        ok = lookup.path.empty() ? 0 : 1;
        answer = ok ? lookup.path : lookup.failure;
    } catch (...) {  // nothing may leave a C function
        ok = 0;
        answer = "the attached modules could not be listed";
    }
    if (found != nullptr) *found = ok;
    return copyOut(answer, text, size);
}

// Returns 0, with an empty string in a buffer that has room, when no cause was found. A null
// device means no setting, so the first attached tty is examined; null remedies keep their
// defaults.
extern "C" std::size_t usbdaq_open_failure_cause(const char* device, const char* nameTty, const char* virtualModule,
                                                 char* text, std::size_t size) {
    std::string cause;
    try {
        usbdaq::tool::Remedies remedies;
        if (nameTty != nullptr) remedies.nameTty = nameTty;
        if (virtualModule != nullptr) remedies.virtualModule = virtualModule;
        cause = usbdaq::tool::openFailureCause(usbdaq::tool::Places{}, device != nullptr ? device : "", remedies);
    } catch (...) {  // nothing may leave a C function; no cause is the honest answer
        cause.clear();
    }
    return copyOut(cause, text, size);
}
