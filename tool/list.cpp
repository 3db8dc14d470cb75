// The list command: the attached modules' ttys, without opening any; with
// --watch, each module attached or going away as the kernel tells it.
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "commands.h"
#include "failure.h"
#include "posix_serial/device_events.h"
#include "posix_serial/tty_discovery.h"

namespace usbdaq::tool {

namespace {

// Zero means keep watching; otherwise it holds the number of the signal that arrived, which watch
// also uses for the exit code. It is atomic because a signal handler writes it.
std::atomic<int> g_watchStop{0};

// Only stores the number, since very little else is allowed inside a signal handler. The printing
// and cleaning up happen in watch after ppoll returns.
extern "C" void onWatchSignal(int signal) { g_watchStop = signal; }

// "2026-12-25T06:40:01.123Z": when the tool read the event.
std::string utcNow() {
    // Seconds and milliseconds come from this one reading; two readings could fall on either side
    // of a second and give a time that is off by almost one.
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc {};
    gmtime_r(&seconds, &utc);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // strftime has no field for milliseconds, so they are added here, padded to three digits: 7 ms
    // becomes ".007".
    return fmt::format("{}.{:03}Z", text, millis);
}

void printEvent(Format format, const char* kind, const driver::AttachedDevice& d, const Places& places) {
    const std::string tty = (std::filesystem::path(places.devDir) / d.name).string();
    // Left empty without a vendor id, so that no lone colon is printed.
    const std::string usbId = d.vendorId.empty() ? std::string() : fmt::format("{}:{}", d.vendorId, d.productId);
    // Only JSON is told apart here; CSV gets the same spaced text line as Human.
    if (format == Format::Json) {
        emitJson({{"event", kind}, {"time", utcNow()}, {"serial", d.serial}, {"tty", tty},
                  {"vendor_id", d.vendorId}, {"product_id", d.productId}});
        return;
    }
    // Eight is the length of "attached" and "detached", so the shorter "present" is padded and the
    // serials line up.
    emit(fmt::format("{} {:<8} {} {} {}\n", utcNow(), kind, d.serial.empty() ? "(no serial)" : d.serial, tty, usbId));
}

// Until Ctrl-C or SIGTERM, which end it at once: the signals are let in only
// while the watch sleeps in ppoll, so none comes between a check and a sleep.
void watch(Format format, const Places& places) {
    sigset_t stops, before;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    // Blocked before the handlers go in: a signal that comes during the setup or the first listing
    // stays pending and is delivered in the first ppoll. The old mask is kept in before, both to
    // restore it and to build the mask for the sleep.
    sigprocmask(SIG_BLOCK, &stops, &before);
    struct sigaction action {}, oldInt {}, oldTerm {};
    action.sa_handler = onWatchSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &oldInt);
    sigaction(SIGTERM, &action, &oldTerm);
    // Clears what an earlier watch may have left. No stop can be lost here, because both signals
    // are still blocked.
    g_watchStop = 0;
    driver::DeviceEvents events(places.sysClassTty);
    if (format == Format::Human)
        emit(fmt::format("watching the {} events for ttys of {} (Ctrl-C ends)\n", events.source(),
                         driver::chipDriverName()));
    // What is there when the watch starts, then what changes.
    for (const auto& d : events.attached()) printEvent(format, "present", d, places);
    // Built from the caller's mask, with both signals taken out explicitly: if the caller already
    // had them blocked, the watch could otherwise not be ended by them.
    sigset_t waiting = before;
    sigdelset(&waiting, SIGINT);
    sigdelset(&waiting, SIGTERM);
    while (g_watchStop == 0) {
        pollfd fd{events.fd(), POLLIN, 0};
        // ppoll swaps in the waiting mask and sleeps as one step, then puts the blocking mask back
        // before it returns. There is no timeout, so it wakes only for an event, a signal or an
        // error.
        const int ready = ppoll(&fd, 1, nullptr, &waiting);
        // EINTR is the normal way out: the handler has set g_watchStop, the events are taken once
        // more, and the loop test then ends the watch.
        if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "ppoll");
        for (const auto& event : events.take())
            printEvent(format, event.kind == driver::DeviceEvent::Kind::Attached ? "attached" : "detached",
                       event.device, places);
    }
    // The handlers are put back before the mask. Restoring the mask delivers a signal still
    // pending, such as a second Ctrl-C, and that one should meet the caller's handling, not
    // onWatchSignal.
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    // The watch has no normal return: it ends with the shell's code for a signal, 130 for SIGINT
    // (2) and 143 for SIGTERM (15).
    throw ExitWith(128 + g_watchStop);
}

}  // namespace

void runList(Format format, const Places& places, bool watching) {
    if (watching) {
        try {
            watch(format, places);
        } catch (const std::runtime_error& e) {
            // std::system_error is itself a std::runtime_error, so it lands in this handler too.
            // The bare throw passes it on with its type and error code, which wrapping it in the
            // new message would lose.
            if (dynamic_cast<const std::system_error*>(&e) != nullptr) throw;
            throw std::runtime_error(fmt::format("cannot watch for modules: {}", e.what()));
        }
        return;
    }
    const char* settingText = std::getenv("USBDAQ_DEVICE");
    // getenv gives null for an unset variable, which must not reach std::string. Unset and empty
    // then count as the same: no setting.
    const std::string setting = settingText ? settingText : "";
    // With --sim the variable is left out altogether, both for the listing and for the text about
    // device 0.
    const bool named = !setting.empty() && !onVirtualModule();
    const auto ttys = listTtys(places, named ? setting : "");

    // The order decides: the virtual module first, then the variable, then the first tty listed.
    // It stays empty only when none of these applies, and JSON then gives null.
    std::string deviceZero;
    if (onVirtualModule()) deviceZero = "the " + deviceDescription() + " (--sim)";
    else if (named) deviceZero = setting + " (USBDAQ_DEVICE)";
    else if (!ttys.empty()) deviceZero = ttys.front().path;

    auto usbId = [](const TtyEntry& e) {
        return e.vendorId.empty() ? std::string() : fmt::format("{}:{}", e.vendorId, e.productId);
    };
    // The space goes in only when both parts are there, so a missing manufacturer or product
    // leaves no stray blank.
    auto description = [](const TtyEntry& e) {
        if (e.manufacturer.empty()) return e.product;
        return e.product.empty() ? e.manufacturer : e.manufacturer + " " + e.product;
    };
    auto held = [](const TtyEntry& e) { return e.heldBy.empty() ? std::string("no") : describeHolders(e.heldBy); };

    switch (format) {
        case Format::Json: {
            Json modules = Json::array();
            for (const TtyEntry& e : ttys) {
                Json holders = Json::array();
                for (const Holder& h : e.heldBy)
                    holders.push_back({{"pid", h.pid}, {"program", h.program.empty() ? Json(nullptr) : Json(h.program)}});
                modules.push_back({{"tty", e.path},
                                   {"device_0", e.deviceZero},
                                   {"serial", e.serial},
                                   {"vendor_id", e.vendorId},
                                   {"product_id", e.productId},
                                   {"manufacturer", e.manufacturer},
                                   {"product", e.product},
                                   {"may_open", e.mayOpen},
                                   {"held_by", holders}});
            }
            // This device_0 is a text or null, while the device_0 inside each module says whether
            // that tty is the one.
            emitJson({{"device_0", deviceZero.empty() ? Json(nullptr) : Json(deviceZero)}, {"modules", modules}});
            return;
        }
        case Format::Csv: {
            Table t({"tty", "device_0", "serial", "usb_id", "description", "may_open", "held_by"});
            // A tty that nobody holds has an empty held_by here, where the table for a person says
            // "no".
            for (const TtyEntry& e : ttys)
                t.add({e.path, e.deviceZero ? "yes" : "no", e.serial, usbId(e), description(e),
                       e.mayOpen ? "yes" : "no", e.heldBy.empty() ? "" : describeHolders(e.heldBy)});
            emit(t.csv());
            return;
        }
        case Format::Human: {
            // No tty does not mean no device 0: the virtual module or a named setting still gets
            // its own line.
            if (ttys.empty()) {
                emit(fmt::format("no module attached: no tty of the {} driver in {}{}\n", driver::chipDriverName(),
                                 places.sysClassTty,
                                 deviceZero.empty() ? "" : fmt::format("\ndevice 0 is {}", deviceZero)));
                return;
            }
            Table t({"tty", "device", "serial", "usb id", "description", "may open", "held by another program"},
                    {0, 1, 2, 3, 4, 5, 6});
            // For a tty that may not be opened, the reason from e.access follows the "no" in the
            // same column.
            for (const TtyEntry& e : ttys)
                t.add({e.path, e.deviceZero ? "0" : "", e.serial, usbId(e), description(e),
                       e.mayOpen ? "yes" : "no: " + e.access, held(e)});
            std::string text = t.render();
            if (named) text += fmt::format("device 0 is {}\n", deviceZero);
            // The library opens one module, device 0; the others are reached by name.
            if (ttys.size() > 1)
                text += fmt::format("{} modules attached: name one with --device serial:SERIAL (the tool, one "
                                    "process per module) or usbdaq.open(serial=..., process=True) (Python)\n",
                                    ttys.size());
            emit(text);
            return;
        }
    }
}

}  // namespace usbdaq::tool
