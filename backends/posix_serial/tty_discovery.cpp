/*
 * Finds the ttys bound to one kernel driver by reading each tty's driver symlink under sysfs, and
 * builds the path of a tty's latency timer file, without opening any device.
 */
#include "tty_discovery.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace usbdaq::driver {

namespace fs = std::filesystem;

// Walks both names together and takes a run of digits as one number, so ttyUSB2 sorts before
// ttyUSB10: 2 has fewer digits than 10.
bool naturalLess(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
        const bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
        if (da && db) {
            std::size_t ie = i, je = j;
            while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie]))) ++ie;
            while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je]))) ++je;
            const std::string na = a.substr(i, ie - i), nb = b.substr(j, je - j);
            // With leading zeros gone, length ranks the numbers without converting them, so a long
            // run cannot overflow. A run of zeros becomes empty and ranks lowest.
            const std::string ta = na.substr(std::min(na.find_first_not_of('0'), na.size()));
            const std::string tb = nb.substr(std::min(nb.find_first_not_of('0'), nb.size()));
            if (ta.size() != tb.size()) return ta.size() < tb.size();
            if (ta != tb) return ta < tb;
            i = ie;
            j = je;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    // One name is used up; the one with less left sorts first.
    return a.size() - i < b.size() - j;
}

std::vector<std::string> discoverDevices(const std::string& sysClassTty) {
    std::vector<std::string> names;
    std::error_code ec;
    // Given an error code, a folder that cannot be opened yields an empty list instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(sysClassTty, ec)) {
        const fs::path driver = entry.path() / "device" / "driver";
        std::error_code linkError;
        const fs::path target = fs::read_symlink(driver, linkError);
        if (!linkError && target.filename() == kFtdiDriverName) {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end(), naturalLess);
    return names;
}

std::string latencyTimerPath(const std::string& ttyName, const std::string& sysClassTty) {
    return (fs::path(sysClassTty) / ttyName / "device" / "latency_timer").string();
}

}  // namespace usbdaq::driver
