/*
 * Plays the driver against a simulated module and chooses between it and the platform's driver by
 * an environment setting. Bytes written are fed to the module, whose answers wait in inFlight_
 * until their arrival time and then move to received_, from where they are read. Time is either
 * the steady clock or a virtual count that moves on only as driver calls are made. Callers ask for
 * the queue status before reading, since that is the step that moves arrived bytes across.
 */
#include "virtual_driver.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

namespace usbdaq::driver {

namespace {

// Handles are tokens, never addresses: a stale or made-up one simply fails.
constexpr std::uintptr_t kHandleBase = 0x51A00000;
constexpr double kCallCostMs = 0.001;  // virtual time every driver call takes

}  // namespace

VirtualDriver::VirtualDriver(virtual_module::Options options) : module_(std::move(options)) {}

// Nanoseconds on both clocks: the virtual count, or the time since start_.
std::int64_t VirtualDriver::ticks() {
    if (virtualClock()) return virtualNs_;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                start_)
        .count();
}

double VirtualDriver::nowMs() { return static_cast<double>(ticks()) / 1e6; }

// Does nothing on the real clock, which moves by itself. Fractions of a nanosecond are cut off.
void VirtualDriver::pass(double ms) {
    if (virtualClock()) virtualNs_ += static_cast<std::int64_t>(ms * 1e6);
}

// The module is gone from its set time onwards; with no time set it stays.
bool VirtualDriver::gone() {
    const auto at = module_.goneAtMs();
    return at && nowMs() >= *at;
}

// The shared entry check of the calls on an open device. The call's cost is charged first, so a
// call can itself reach the moment of loss: at 4.9995 ms with the loss set for 5 ms, the clock
// moves to 5.0005 ms and the answer is kDriverGone. A handle that is not owned fails before that
// is considered.
DriverStatus VirtualDriver::usable(DeviceHandle handle) {
    pass(kCallCostMs);
    if (!owns(handle)) return kFailure;
    return gone() ? kDriverGone : kDriverOk;
}

// Stops at the first answer not yet due, so inFlight_ has to be in order of arrival.
void VirtualDriver::deliverDue() {
    const double now = nowMs();
    while (!inFlight_.empty() && inFlight_.front().atMs <= now) {
        const auto& bytes = inFlight_.front().bytes;
        received_.insert(received_.end(), bytes.begin(), bytes.end());
        // Only now, because `bytes` refers into the front element.
        inFlight_.pop_front();
    }
}

DriverStatus VirtualDriver::open(int index, DeviceHandle* handle) {
    // Only device 0 exists, and it opens once at a time. Any loss time refuses the open, whether
    // or not it has been reached.
    if (index != 0 || open_ || module_.goneAtMs()) return kFailure;
    ++opens_;
    // The counter makes each open's handle differ from the last: the first is 0x51A00010, the
    // second 0x51A00020.
    handle_ = reinterpret_cast<DeviceHandle>(kHandleBase + (opens_ << 4));
    open_ = true;
    // Bytes left from an earlier session must not show up in this one.
    inFlight_.clear();
    received_.clear();
    *handle = handle_;
    return kDriverOk;
}

DriverStatus VirtualDriver::close(DeviceHandle handle) {
    // Does not go through usable(), so a module that is gone can still be closed, and closing
    // costs no virtual time.
    if (!owns(handle)) return kFailure;
    open_ = false;
    handle_ = nullptr;
    return kDriverOk;
}

DriverStatus VirtualDriver::reset(DeviceHandle handle) {
    if (const DriverStatus status = usable(handle); status != kDriverOk) return status;
    module_.purge();
    received_.clear();
    return kDriverOk;
}

DriverStatus VirtualDriver::setLatencyTimer(DeviceHandle handle, std::uint8_t) {
    // The value is ignored; the call still takes its time and reports a bad handle or a lost
    // module.
    return usable(handle);
}

DriverStatus VirtualDriver::setBaudRate(DeviceHandle handle, std::uint32_t baud) {
    if (const DriverStatus status = usable(handle); status != kDriverOk) return status;
    // Zero is refused and the earlier rate stays in force for later writes.
    if (baud == 0) return kFailure;
    baud_ = baud;
    return kDriverOk;
}

DriverStatus VirtualDriver::write(DeviceHandle handle, const std::uint8_t* bytes,
                                  std::uint32_t count, std::uint32_t* written) {
    if (const DriverStatus status = usable(handle); status != kDriverOk) return status;
    // Taken after usable() has charged the call, so the module sees the bytes at the end of that
    // cost.
    lastWriteMs_ = nowMs();
    for (auto& d : module_.feed(bytes, count, lastWriteMs_, baud_)) inFlight_.push_back(std::move(d));
    *written = count;
    return kDriverOk;
}

DriverStatus VirtualDriver::getQueueStatus(DeviceHandle handle, std::uint32_t* waiting) {
    if (const DriverStatus status = usable(handle); status != kDriverOk) return status;
    deliverDue();
    if (received_.empty() && virtualClock()) {
        // Nothing to read: let time run on to the next arrival, in small steps
        // so that every limit the link checks is seen on time.
        double step = kIdlePollMs;
        // Never steps past the next arrival: with one due in 0.2 ms the step is at most 0.2 ms.
        // The lower bound keeps time from running backwards.
        if (!inFlight_.empty()) step = std::clamp(inFlight_.front().atMs - nowMs(), 0.0, step);
        pass(step);
        deliverDue();
    }
    *waiting = static_cast<std::uint32_t>(std::min<std::size_t>(received_.size(), UINT32_MAX));
    return kDriverOk;
}

DriverStatus VirtualDriver::read(DeviceHandle handle, std::uint8_t* bytes, std::uint32_t count,
                                 std::uint32_t* got) {
    if (const DriverStatus status = usable(handle); status != kDriverOk) return status;
    // Hands over what is there without waiting: with 3 bytes received and 10 asked for, `got` is
    // 3. Answers still in flight are not looked at.
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(count, received_.size()));
    std::copy_n(received_.begin(), n, bytes);
    received_.erase(received_.begin(), received_.begin() + n);
    *got = n;
    return kDriverOk;
}

// --- choosing the virtual module by setting --------------------------------------

std::string deviceSetting() {
    const char* value = std::getenv("USBDAQ_DEVICE");
    // An unset variable reads the same as an empty one.
    return value ? value : "";
}

namespace {

// Routes each driver call to the virtual or the platform driver, and clock calls to whichever time
// is in force. The setting is read only on open; after that the handle decides, so changing the
// environment does not redirect a device already open.
class DeviceSelection final : public Driver, public Clock {
public:
    explicit DeviceSelection(Backend platform) : platform_(platform) {}

    DriverStatus open(int index, DeviceHandle* handle) override {
        if (deviceSetting() != kSimDevice) return platform_.driver->open(index, handle);
        const char* text = std::getenv("USBDAQ_SIM_OPTIONS");
        const std::string options = text ? text : "";
        // The virtual module is kept between opens while the options text is the same, so its
        // state carries over. New text replaces it only when it is closed; while it is open, the
        // open below is refused instead.
        if (!virtual_ || (options != optionsText_ && !virtual_->isOpen())) {
            auto parsed = virtual_module::parseOptions(options);
            // The earlier module and its text stay as they were, so the same bad options are
            // parsed, and refused, again next time.
            if (!parsed) return VirtualDriver::kFailure;
            virtual_ = std::make_unique<VirtualDriver>(std::move(*parsed));
            optionsText_ = options;
        }
        return virtual_->open(index, handle);
    }
    DriverStatus close(DeviceHandle h) override { return pick(h).close(h); }
    DriverStatus reset(DeviceHandle h) override { return pick(h).reset(h); }
    DriverStatus setLatencyTimer(DeviceHandle h, std::uint8_t ms) override {
        return pick(h).setLatencyTimer(h, ms);
    }
    DriverStatus setBaudRate(DeviceHandle h, std::uint32_t baud) override {
        return pick(h).setBaudRate(h, baud);
    }
    DriverStatus write(DeviceHandle h, const std::uint8_t* b, std::uint32_t n,
                       std::uint32_t* written) override {
        return pick(h).write(h, b, n, written);
    }
    DriverStatus getQueueStatus(DeviceHandle h, std::uint32_t* waiting) override {
        return pick(h).getQueueStatus(h, waiting);
    }
    DriverStatus read(DeviceHandle h, std::uint8_t* b, std::uint32_t n, std::uint32_t* got) override {
        return pick(h).read(h, b, n, got);
    }

    // The virtual module's own time while it runs on a virtual clock.
    std::int64_t ticksPerSecond() override {
        return onVirtualTime() ? virtual_->ticksPerSecond() : platform_.clock->ticksPerSecond();
    }
    std::int64_t ticks() override {
        return onVirtualTime() ? virtual_->ticks() : platform_.clock->ticks();
    }
    Clock& current() override {
        return onVirtualTime() ? virtual_->current() : platform_.clock->current();
    }

private:
    Driver& pick(DeviceHandle h) {
        // Handles the virtual driver does not own, made-up ones included, go to the platform's
        // driver to judge.
        if (virtual_ && virtual_->owns(h)) return *virtual_;
        return *platform_.driver;
    }
    // Opening or closing the virtual device can switch the clock, so tick counts from before and
    // after must not be compared.
    bool onVirtualTime() const { return virtual_ && virtual_->isOpen() && virtual_->virtualClock(); }

    Backend platform_;
    std::unique_ptr<VirtualDriver> virtual_;
    std::string optionsText_;
};

}  // namespace

Backend withVirtualDevice(Backend platform) {
    // One selection per platform backend, which is a process-wide singleton.
    static DeviceSelection selection(platform);
    // The same object serves as both driver and clock, which lets the clock follow the device that
    // is open.
    return {&selection, &selection};
}

}  // namespace usbdaq::driver
