// The serial backend's eight operations on a real pseudo-terminal, tty
// discovery on a made-up sysfs tree, and handles that are checked; what it
// leaves behind: the tty's settings after a failed open, the standard
// descriptors, a forked child.
#include "posix_serial/serial_driver.h"
#include "posix_serial/device_events.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "support/tty_exclusive.h"
#include "syscall_faults.h"
#include "usbdaq.h"
#ifdef USBDAQ_FAKE_UDEV
#include "fake_udev.h"
#endif

namespace usbdaq::driver {
namespace {

namespace fs = std::filesystem;
namespace syscalls = test::syscalls;

// Sets or clears an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

struct TempDir {
    TempDir() {
        char pattern[] = "/tmp/usbdaq-serial-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() { fs::remove_all(path); }
    fs::path path;
};

// A pseudo-terminal of its own, for tests with several drivers.
struct OwnPty {
    OwnPty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) slave = ptsname(master);
    }
    ~OwnPty() {
        if (master >= 0) ::close(master);
    }
    int master = -1;
    std::string slave;
};

// How many of this process's descriptors are open on `path`: an open that is
// refused must leave none behind (a tty's would keep its lock).
int descriptorsOn(const std::string& path) {
    int n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) == fs::path(path)) ++n;
    }
    return n;
}

// The descriptor the driver holds on the pty's slave side.
int descriptorOf(const std::string& path) {
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) == path) return std::stoi(entry.path().filename().string());
    }
    return -1;
}

// A tty entry whose device is bound to `driver` (empty: no device link).
void addTty(const fs::path& root, const std::string& name, const std::string& driver) {
    fs::create_directories(root / name);
    if (driver.empty()) return;
    fs::create_directories(root / name / "device");
    fs::create_symlink("../../../bus/usb-serial/drivers/" + driver, root / name / "device" / "driver");
}

TEST(SerialDiscovery, FindsOnlyFtdiTtysInNaturalOrder) {
    TempDir sys;
    addTty(sys.path, "ttyUSB10", "ftdi_sio");
    addTty(sys.path, "ttyUSB2", "ftdi_sio");
    addTty(sys.path, "ttyUSB1", "ftdi_sio");
    addTty(sys.path, "ttyUSB0", "pl2303");
    addTty(sys.path, "ttyACM0", "cdc_acm");
    addTty(sys.path, "ttyS0", "");
    addTty(sys.path, "ttyUSB9", "ftdi_sio");
    EXPECT_EQ(discoverDevices(sys.path.string()),
              (std::vector<std::string>{"ttyUSB1", "ttyUSB2", "ttyUSB9", "ttyUSB10"}));
    EXPECT_TRUE(discoverDevices((sys.path / "absent").string()).empty());
}

// A tty of ftdi_sio as the kernel lays it out: the tty's device is the
// driver's port, below the USB interface, below the USB device that holds
// the ids and the serial number (none: the chip reports no serial).
void addChip(const fs::path& sys, const std::string& tty, const std::string& usb, const std::string& serial,
             const std::string& driver = "ftdi_sio") {
    const fs::path device = sys / "devices" / "usb1" / usb;
    const fs::path port = device / (usb + ":1.0") / tty;
    fs::create_directories(port);
    fs::create_directories(sys / "bus" / "usb-serial" / "drivers" / driver);
    fs::create_symlink(sys / "bus" / "usb-serial" / "drivers" / driver, port / "driver");
    auto write = [&](const char* name, const std::string& value) { std::ofstream(device / name) << value << '\n'; };
    write("idVendor", "0403");
    write("idProduct", "6001");
    if (!serial.empty()) write("serial", serial);
    fs::create_directories(sys / "class" / "tty" / tty);
    fs::create_symlink(port, sys / "class" / "tty" / tty / "device");
}

TEST(SerialDiscovery, MatchesTheChipsUsbSerialWhateverItsTty) {
    TempDir sys;
    addChip(sys.path, "ttyUSB3", "1-4", "DAQ0042");
    addChip(sys.path, "ttyUSB0", "1-1", "DAQ0077");
    addChip(sys.path, "ttyUSB1", "1-2", "");
    addChip(sys.path, "ttyUSB4", "1-5", "TWIN01");
    addChip(sys.path, "ttyUSB5", "1-6", "TWIN01");
    addChip(sys.path, "ttyUSB2", "1-3", "OTHER1", "pl2303");  // another chip's driver: not a module
    const auto attached = describeDevices((sys.path / "class" / "tty").string());
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& d : attached) seen.emplace_back(d.name, d.serial);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                        {"ttyUSB0", "DAQ0077"}, {"ttyUSB1", ""}, {"ttyUSB3", "DAQ0042"},
                        {"ttyUSB4", "TWIN01"}, {"ttyUSB5", "TWIN01"}}));
    EXPECT_EQ(attached.front().vendorId, "0403");
    EXPECT_EQ(attached.front().productId, "6001");
    const struct {
        const char* serial;
        std::vector<std::string> ttys;
    } cases[] = {
        {"DAQ0042", {"ttyUSB3"}},
        {"DAQ0077", {"ttyUSB0"}},
        {"daq0042", {}},                   // exactly as the chip reports it
        {"DAQ004", {}},                    // no prefix match
        {"", {}},                          // a chip without a serial is not named by an empty one
        {"OTHER1", {}},                    // not a tty of the chip's driver
        {"TWIN01", {"ttyUSB4", "ttyUSB5"}},  // both, for the caller to refuse
    };
    for (const auto& c : cases) {
        std::vector<std::string> ttys;
        for (const auto& d : withSerial(attached, c.serial)) ttys.push_back(d.name);
        EXPECT_EQ(ttys, c.ttys) << "serial '" << c.serial << "'";
    }
}

// The kernel's events, one by one, against a tree that changes as they say.
TEST(SerialDiscovery, DeviceEventsNameTheModuleThatCameOrWent) {
    TempDir sys;
    const std::string tree = (sys.path / "class" / "tty").string();
    addChip(sys.path, "ttyUSB0", "1-1", "DAQ0042");
    AttachedTtys ttys(tree);
    auto names = [&] {
        std::vector<std::string> out;
        for (const auto& d : ttys.attached()) out.push_back(d.name + "=" + d.serial);
        return out;
    };
    EXPECT_EQ(names(), (std::vector<std::string>{"ttyUSB0=DAQ0042"}));
    addChip(sys.path, "ttyUSB1", "1-2", "DAQ0077");
    addChip(sys.path, "ttyUSB2", "1-3", "OTHER1", "pl2303");
    using Kind = DeviceEvent::Kind;
    const struct {
        const char* action;
        const char* tty;
        bool removeFirst;  // the kernel has removed it from sysfs when the event comes
        std::optional<std::pair<Kind, std::string>> event;  // none: not a module's event
    } steps[] = {
        {"add", "ttyUSB1", false, std::pair{Kind::Attached, std::string("DAQ0077")}},
        {"add", "ttyUSB2", false, std::nullopt},   // another chip's driver
        {"change", "ttyUSB0", false, std::nullopt},
        {"add", "ttyS0", false, std::nullopt},     // no such tty of the chip's
        {"remove", "ttyUSB0", true, std::pair{Kind::Detached, std::string("DAQ0042")}},
        {"remove", "ttyUSB0", false, std::nullopt},  // already gone
        {"remove", "ttyUSB2", true, std::nullopt},
    };
    for (const auto& step : steps) {
        if (step.removeFirst) fs::remove_all(sys.path / "class" / "tty" / step.tty);
        const auto event = ttys.onEvent(step.action, step.tty);
        SCOPED_TRACE(std::string(step.action) + " " + step.tty);
        ASSERT_EQ(event.has_value(), step.event.has_value());
        if (!event) continue;
        EXPECT_EQ(event->kind, step.event->first);
        EXPECT_EQ(event->device.name, step.tty);
        EXPECT_EQ(event->device.serial, step.event->second);
    }
    EXPECT_EQ(names(), (std::vector<std::string>{"ttyUSB1=DAQ0077"}));
}

#ifdef USBDAQ_FAKE_UDEV
namespace fake = test::udev;

// Whose events a watch reads, and why it cannot start, as the tool shows
// them; whatever happens, nothing libudev gave is kept.
TEST(SerialDeviceEvents, ListenToUdevWhenItRunsAndSayWhyNot) {
    TempDir sys;
    const struct {
        const char* what;
        fake::Setup setup;
        const char* source;  // null: it cannot start
        const char* error;   // the end of what it says then
    } cases[] = {
        {"udev's daemon runs", {false, false, 0, true}, "udev", nullptr},
        {"a container without it", {false, false, 0, false}, "kernel", nullptr},
        {"no udev context", {true, false, 0, true}, nullptr, "udev_new failed"},
        {"no netlink socket", {false, true, 0, false}, nullptr, "no netlink socket for them here"},
        {"not allowed to receive", {false, false, EPERM, true}, nullptr, "Operation not permitted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake::reset(c.setup);
        if (c.source != nullptr) {
            {
                DeviceEvents events(sys.path.string());
                EXPECT_EQ(events.source(), c.source);
                EXPECT_EQ(fake::openedFor(), c.source);
                EXPECT_GE(events.fd(), 0);
                EXPECT_EQ(events.fd(), fake::monitorFd());
            }
            EXPECT_EQ(fake::held(), 0u);
            continue;
        }
        try {
            DeviceEvents events(sys.path.string());
            ADD_FAILURE() << "started";
        } catch (const std::runtime_error& e) {
            const std::string said = e.what();
            EXPECT_EQ(said.rfind("cannot read the system's device events: ", 0), 0u) << said;
            EXPECT_GE(said.size(), std::strlen(c.error));
            EXPECT_EQ(said.substr(said.size() - std::min(said.size(), std::strlen(c.error))), c.error);
        }
        EXPECT_EQ(fake::held(), 0u);
    }
}

// What a watch reports from the events as they come: the tty's own, once
// each. The chip's port is a device of the same name on the usb-serial bus,
// whose add, bind and remove come beside the tty's.
TEST(SerialDeviceEvents, EachModuleComesAndGoesOnce) {
    TempDir sys;
    const std::string tree = (sys.path / "class" / "tty").string();
    addChip(sys.path, "ttyUSB0", "1-1", "DAQ0042");
    fake::reset({});
    DeviceEvents events(tree);
    using Kind = DeviceEvent::Kind;
    const struct {
        const char* what;
        std::function<void()> kernel;  // what sysfs has by then
        std::vector<fake::Event> sent;
        std::vector<std::pair<Kind, std::string>> seen;  // the module's events, tty=serial
    } rounds[] = {
        {"nothing waits", [] {}, {}, {}},
        {"a module plugged in", [&] { addChip(sys.path, "ttyUSB1", "1-2", "DAQ0077"); },
         {{"usb-serial", "add", "ttyUSB1"}, {"tty", "add", "ttyUSB1"}, {"usb-serial", "bind", "ttyUSB1"}},
         {{Kind::Attached, "ttyUSB1=DAQ0077"}}},
        {"what libudev could not name", [] {},
         {{"tty", std::nullopt, "ttyUSB0"}, {"tty", "remove", std::nullopt}, {"tty", std::nullopt, std::nullopt}},
         {}},
        {"a module pulled out", [&] { fs::remove_all(sys.path / "class" / "tty" / "ttyUSB0"); },
         {{"tty", "remove", "ttyUSB0"}, {"usb-serial", "unbind", "ttyUSB0"}, {"usb-serial", "remove", "ttyUSB0"},
},
         {{Kind::Detached, "ttyUSB0=DAQ0042"}}},
    };
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.what);
        round.kernel();
        for (const fake::Event& e : round.sent) fake::send(e);
        std::vector<std::pair<Kind, std::string>> seen;
        for (const DeviceEvent& e : events.take()) seen.emplace_back(e.kind, e.device.name + "=" + e.device.serial);
        EXPECT_EQ(seen, round.seen);
        EXPECT_EQ(fake::held(), 2u);  // the context and the monitor: every device received is given back
    }
    std::vector<std::string> attached;
    for (const AttachedDevice& d : events.attached()) attached.push_back(d.name);
    EXPECT_EQ(attached, (std::vector<std::string>{"ttyUSB1"}));
}
#endif

// Device numbers are the order of the names read as text and numbers: a run
// of digits by its value (leading zeros aside), anything else by its
// characters, and a name that is the start of another first. Whatever a
// system calls the chip's ttys, device 0 is the same one every time.
TEST(SerialDiscovery, NumbersCountByValueAndTextByCharacter) {
    TempDir sys;
    const std::vector<std::string> natural{"ttyACM3",   "ttyUSB",     "ttyUSB1",   "ttyUSB1a", "ttyUSB1b",
                                           "ttyUSB2x9", "ttyUSB2x10", "ttyUSB007", "ttyUSB9",  "ttyUSB10",
                                           "ttyUSBx"};  // a digit before a letter
    std::vector<std::string> shuffled = natural;
    std::reverse(shuffled.begin(), shuffled.end());
    std::rotate(shuffled.begin(), shuffled.begin() + 3, shuffled.end());
    for (const std::string& name : shuffled) addTty(sys.path, name, "ftdi_sio");
    EXPECT_EQ(discoverDevices(sys.path.string()), natural);
}

// The USB device is the first directory above the tty's interface with a
// vendor id, its strings as the chip's descriptors have them less the padding
// some end in; a tty on none (a pseudo-terminal, a built-in port) has no
// fields, whatever files the directory it is asked from holds.
TEST(SerialDiscovery, NamesTheUsbDeviceAboveItsTty) {
    TempDir sys;
    const struct {
        const char* tty;
        const char* usb;
        std::vector<std::pair<const char*, const char*>> files;  // as sysfs shows them
        UsbDevice fields;
    } chips[] = {
        {"ttyUSB3", "1-2",
         {{"idVendor", "0403\n"}, {"idProduct", "6015\n"}, {"serial", "DQ000003\n"}, {"product", "USB DAQ\n"}},
         {"DQ000003", "0403", "6015", "", "USB DAQ"}},  // no manufacturer given
        {"ttyUSB4", "1-3",
         {{"idVendor", "0403\n"}, {"idProduct", "6001\n"}, {"serial", "DQ000004    \n"},
          {"manufacturer", "Example Works \n"}, {"product", "USB DAQ 2\r\n"}},
         {"DQ000004", "0403", "6001", "Example Works", "USB DAQ 2"}},
    };
    for (const auto& c : chips) {
        const fs::path usb = sys.path / "devices" / "usb1" / c.usb;
        const fs::path port = usb / (std::string(c.usb) + ":1.0") / c.tty;
        fs::create_directories(port);
        for (const auto& [name, text] : c.files) std::ofstream(usb / name) << text;
        fs::create_directories(sys.path / "class" / c.tty);
        fs::create_symlink(port, sys.path / "class" / c.tty / "device");
    }
    addTty(sys.path / "class", "ttyS0", "");           // no device at all
    addTty(sys.path / "class", "ttyS1", "serial8250");  // a device, no USB one above it
    const auto fieldsOf = [](const UsbDevice& d) {
        return std::vector<std::string>{d.serial, d.vendorId, d.productId, d.manufacturer, d.product};
    };
    for (const auto& c : chips) {
        EXPECT_EQ(fieldsOf(usbDeviceOf((sys.path / "class").string(), c.tty)), fieldsOf(c.fields)) << c.tty;
    }
    // Asked from a directory that holds files of the attributes' names.
    const fs::path before = fs::current_path();
    fs::create_directories(sys.path / "work");
    for (const char* name : {"serial", "idVendor", "idProduct", "manufacturer", "product"})
        std::ofstream(sys.path / "work" / name) << "not a device's\n";
    fs::current_path(sys.path / "work");
    for (const char* tty : {"ttyS0", "ttyS1"}) {
        EXPECT_EQ(fieldsOf(usbDeviceOf((sys.path / "class").string(), tty)), fieldsOf(UsbDevice{})) << tty;
    }
    fs::current_path(before);
}

TEST(SerialDiscovery, NoSettingAndNoDeviceMeansNothingToOpen) {
    ScopedEnv device("USBDAQ_DEVICE", std::nullopt);
    TempDir sys;
    SerialDriver empty(sys.path.string());
    DeviceHandle h = reinterpret_cast<DeviceHandle>(0x77);
    EXPECT_EQ(empty.open(0, &h), SerialDriver::kNoDevice);
    EXPECT_EQ(h, reinterpret_cast<DeviceHandle>(0x77));
    // Listed in sysfs but with no device node: fails the same way.
    addTty(sys.path, "ttyUSB98765", "ftdi_sio");
    SerialDriver listed(sys.path.string());
    EXPECT_EQ(listed.open(0, &h), SerialDriver::kNoDevice);
    EXPECT_EQ(listed.open(1, &h), SerialDriver::kNoDevice);
    EXPECT_EQ(listed.open(-1, &h), SerialDriver::kNoDevice);
}

// A pseudo-terminal whose master side the test plays the module on.
class SerialPty : public testing::Test {
protected:
    void SetUp() override {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        slavePath = ptsname(master);
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        // The pts number stands for the tty name in the made-up sysfs tree.
        fs::create_directories(sys.path / fs::path(slavePath).filename() / "device");
    }
    void TearDown() override {
        if (master >= 0) ::close(master);
    }

    DeviceHandle openSlave() {
        ScopedEnv device("USBDAQ_DEVICE", slavePath);
        DeviceHandle h = nullptr;
        EXPECT_EQ(driver.open(0, &h), kDriverOk);
        return h;
    }
    // Waits (briefly, in real time) until the tty reports `n` bytes waiting.
    std::uint32_t waitFor(DeviceHandle h, std::uint32_t n) {
        std::uint32_t waiting = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until) {
            if (driver.getQueueStatus(h, &waiting) != kDriverOk || waiting >= n) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return waiting;
    }
    std::string readMaster(std::size_t n) {
        std::string out;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (out.size() < n && std::chrono::steady_clock::now() < until) {
            char buf[64];
            const ssize_t got = ::read(master, buf, sizeof buf);
            if (got > 0) out.append(buf, static_cast<std::size_t>(got));
            pollfd pfd{master, POLLIN, 0};
            ::poll(&pfd, 1, 10);
        }
        return out;
    }

    TempDir sys;
    SerialDriver driver{sys.path.string()};
    int master = -1;
    std::string slavePath;
};

TEST_F(SerialPty, OpensTheSettingsDeviceRawAndMovesBytesBothWays) {
    const DeviceHandle h = openSlave();
    ASSERT_NE(h, nullptr);
    termios t{};
    ASSERT_EQ(tcgetattr(master, &t), 0);  // a pty's master reports the slave's settings
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    // Non-blocking with VMIN 1: an empty tty reads EAGAIN, a hung-up one 0.
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);

    for (std::uint32_t baud : {57600u, 19200u, 115200u}) {
        SCOPED_TRACE(baud);
        ASSERT_EQ(driver.setBaudRate(h, baud), kDriverOk);
        ASSERT_EQ(tcgetattr(master, &t), 0);
        EXPECT_EQ(cfgetospeed(&t), baud == 57600 ? B57600 : baud == 19200 ? B19200 : B115200);
        // The rate alone changes: the line stays raw, the modem lines
        // ignored, and an empty tty still reads EAGAIN, not 0 (a hang-up).
        EXPECT_EQ(t.c_cflag & CLOCAL, static_cast<tcflag_t>(CLOCAL));
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(t.c_cc[VMIN], 1);
        EXPECT_EQ(t.c_cc[VTIME], 0);
    }
    EXPECT_NE(driver.setBaudRate(h, 12345), kDriverOk);

    const std::uint8_t ping[] = {0xAA, 0x01, 0x03};
    std::uint32_t written = 0;
    ASSERT_EQ(driver.write(h, ping, 3, &written), kDriverOk);
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(readMaster(3), std::string("\xAA\x01\x03", 3));

    // Nothing waiting: a read returns at once with nothing.
    std::uint8_t buf[16];
    std::uint32_t got = 99, waiting = 99;
    ASSERT_EQ(driver.getQueueStatus(h, &waiting), kDriverOk);
    EXPECT_EQ(waiting, 0u);
    ASSERT_EQ(driver.read(h, buf, sizeof buf, &got), kDriverOk);
    EXPECT_EQ(got, 0u);

    // CR and 0x11 pass untouched: the line is raw both ways.
    const char echo[] = "\xAA\x00\x00\x01\x0D\x11";
    ASSERT_EQ(::write(master, echo, 6), 6);
    ASSERT_EQ(waitFor(h, 6), 6u);
    ASSERT_EQ(driver.read(h, buf, 4, &got), kDriverOk);
    ASSERT_EQ(got, 4u);
    ASSERT_EQ(driver.read(h, buf + 4, 8, &got), kDriverOk);
    ASSERT_EQ(got, 2u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 6), std::string(echo, 6));

    // Reset drops what waits: bytes the backend took from the tty, and
    // bytes still in the tty's own input queue; the next byte comes alone.
    ASSERT_EQ(::write(master, echo, 6), 6);
    ASSERT_EQ(waitFor(h, 6), 6u);
    ASSERT_EQ(::write(master, echo, 5), 5);
    const int fd = descriptorOf(slavePath);
    ASSERT_GE(fd, 0);
    int inTty = 0;
    for (int i = 0; i < 500 && inTty < 5; ++i) {
        if (ioctl(fd, FIONREAD, &inTty) != 0) break;
        if (inTty < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(inTty, 5);
    ASSERT_EQ(driver.reset(h), kDriverOk);
    ASSERT_EQ(driver.getQueueStatus(h, &waiting), kDriverOk);
    EXPECT_EQ(waiting, 0u);
    ASSERT_EQ(::write(master, "\x42", 1), 1);
    ASSERT_EQ(waitFor(h, 1), 1u);
    ASSERT_EQ(driver.read(h, buf, sizeof buf, &got), kDriverOk);
    ASSERT_EQ(got, 1u);
    EXPECT_EQ(buf[0], 0x42);
    EXPECT_EQ(driver.close(h), kDriverOk);
}

// Every standard rate from 300 to 921600 baud is set as that rate, and a
// rate beside one is refused, leaving the rate as it was.
// Whether the tty layer keeps `speed` when it is set on `fd` directly, not
// through the driver; the tty is left as it was.
bool ttyKeepsSpeed(int fd, speed_t speed) {
    termios before{};
    if (tcgetattr(fd, &before) != 0) return true;  // the test's own calls will report it
    termios t = before;
    cfsetospeed(&t, speed);
    cfsetispeed(&t, speed);
    termios after{};
    const bool kept = tcsetattr(fd, TCSANOW, &t) == 0 && tcgetattr(fd, &after) == 0 &&
                      cfgetospeed(&after) == speed && cfgetispeed(&after) == speed;
    tcsetattr(fd, TCSANOW, &before);
    return kept;
}

TEST_F(SerialPty, EveryStandardRateAndNoOther) {
    const DeviceHandle h = openSlave();
    ASSERT_NE(h, nullptr);
    const std::pair<std::uint32_t, speed_t> rates[] = {
        {300, B300},     {600, B600},       {1200, B1200},     {2400, B2400},     {4800, B4800},
        {9600, B9600},   {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
        {230400, B230400}, {460800, B460800}, {921600, B921600},
    };
    termios t{};
    // An emulator's tty layer may not carry every rate to the kernel (qemu-user
    // reads 921600 back as 0): such a rate is left out here, and said so.
    std::string unkept;
    for (const auto& [baud, speed] : rates) {
        SCOPED_TRACE(baud);
        if (!ttyKeepsSpeed(master, speed)) {
            unkept += (unkept.empty() ? "" : ", ") + std::to_string(baud);
            continue;
        }
        ASSERT_EQ(driver.setBaudRate(h, baud), kDriverOk);
        ASSERT_EQ(tcgetattr(master, &t), 0);
        EXPECT_EQ(cfgetospeed(&t), speed);
        EXPECT_EQ(cfgetispeed(&t), speed);
        EXPECT_EQ(driver.setBaudRate(h, baud + 1), SerialDriver::kFailure);
        EXPECT_EQ(driver.setBaudRate(h, baud - 1), SerialDriver::kFailure);
        ASSERT_EQ(tcgetattr(master, &t), 0);
        EXPECT_EQ(cfgetospeed(&t), speed);
    }
    EXPECT_EQ(driver.close(h), kDriverOk);
    if (!unkept.empty())
        GTEST_SKIP() << "this system's tty layer does not keep " << unkept
                     << " baud on a pseudo-terminal, as under qemu-user: the other rates were checked";
}

// A tty left by another program with parity, two stop bits, flow control
// both ways and the receiver off is opened as the module's line: 8N1, no
// flow control, receiving, modem lines ignored.
TEST_F(SerialPty, OpenClearsParityStopBitsAndFlowControl) {
    termios t{};
    ASSERT_EQ(tcgetattr(master, &t), 0);
    t.c_cflag |= CSTOPB | PARENB | CRTSCTS;
    t.c_cflag &= ~(CLOCAL | CREAD);
    t.c_iflag |= IXON | IXOFF | IXANY;
    ASSERT_EQ(tcsetattr(master, TCSANOW, &t), 0);
    ASSERT_EQ(tcgetattr(master, &t), 0);
    // A pseudo-terminal keeps these (it drops parity, and is always receiving).
    ASSERT_EQ(t.c_cflag & (CSTOPB | CRTSCTS | CLOCAL), static_cast<tcflag_t>(CSTOPB | CRTSCTS));
    ASSERT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), static_cast<tcflag_t>(IXON | IXOFF | IXANY));
    const DeviceHandle h = openSlave();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(tcgetattr(master, &t), 0);
    EXPECT_EQ(t.c_cflag & (CSTOPB | PARENB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), 0u);
    EXPECT_EQ(driver.close(h), kDriverOk);
}

// What the tty has not yet sent when it is closed: a tty that never answered
// as a module drops it (pings sent at the rate it is then put back to would
// reach another device), one that answered sends it all. A pseudo-terminal's
// other end takes 4 KiB while nobody reads it; the rest is still the tty's.
TEST_F(SerialPty, ClosingDropsWhatTheTtyHasNotSentUnlessTheModuleAnswered) {
    for (const bool answered : {false, true}) {
        SCOPED_TRACE(answered ? "answered" : "never answered");
        const DeviceHandle h = openSlave();
        ASSERT_NE(h, nullptr);
        const std::vector<std::uint8_t> pings(8192, 0x03);
        std::uint32_t written = 0;
        ASSERT_EQ(driver.write(h, pings.data(), static_cast<std::uint32_t>(pings.size()), &written), kDriverOk);
        ASSERT_EQ(written, pings.size());
        if (answered) driver.keepSettings(h);
        ASSERT_EQ(driver.close(h), kDriverOk);
        std::size_t arrived = 0;
        for (int idle = 0; idle < 20;) {
            char buf[4096];
            const ssize_t got = ::read(master, buf, sizeof buf);
            if (got > 0) {
                arrived += static_cast<std::size_t>(got);
                idle = 0;
                continue;
            }
            ++idle;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (answered) {
            EXPECT_EQ(arrived, pings.size());
        } else {
            EXPECT_LE(arrived, 4096u) << "sent after the close";
        }
    }
}

TEST_F(SerialPty, LatencyTimerIsWrittenWhenTheTtyHasOne) {
    const DeviceHandle h = openSlave();
    const fs::path file = sys.path / fs::path(slavePath).filename() / "device" / "latency_timer";
    EXPECT_EQ(driver.setLatencyTimer(h, 2), kDriverOk) << "no file: nothing to set";
    EXPECT_FALSE(fs::exists(file)) << "and nothing made";
    std::ofstream(file) << "16\n";
    ASSERT_EQ(driver.setLatencyTimer(h, 2), kDriverOk);
    std::ifstream in(file);
    std::string value;
    in >> value;
    EXPECT_EQ(value, "2");
    driver.close(h);
}

// The chip's timer as its file says it, from 0 to 255 ms; anything else is
// no value to put back.
TEST(SerialDiscovery, TheLatencyTimerIsReadAsAByteOfMilliseconds) {
    TempDir sys;
    addTty(sys.path, "ttyUSB0", "ftdi_sio");
    const fs::path file = sys.path / "ttyUSB0" / "device" / "latency_timer";
    const std::pair<const char*, std::optional<std::uint8_t>> rows[] = {
        {"16\n", 16}, {"0\n", 0}, {"255\n", 255}, {"256\n", std::nullopt}, {"1000\n", std::nullopt},
        {"fast\n", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [text, value] : rows) {
        SCOPED_TRACE(text);
        std::ofstream(file) << text;
        EXPECT_EQ(chipLatencyTimer(sys.path.string(), "ttyUSB0"), value);
    }
    fs::remove(file);
    EXPECT_EQ(chipLatencyTimer(sys.path.string(), "ttyUSB0"), std::nullopt);
}

TEST_F(SerialPty, MadeUpStaleAndClosedHandlesFailEveryOperation) {
    const DeviceHandle stale = openSlave();  // opened and closed: its slot is reused
    ASSERT_EQ(driver.close(stale), kDriverOk);
    const DeviceHandle good = openSlave();
    ASSERT_NE(good, nullptr);
    ASSERT_NE(good, stale);
    std::vector<DeviceHandle> bad{nullptr, reinterpret_cast<DeviceHandle>(0x1234), stale,
                                  reinterpret_cast<DeviceHandle>(~std::uintptr_t{0}),
                                  reinterpret_cast<DeviceHandle>(reinterpret_cast<std::uintptr_t>(good) + 1),
                                  reinterpret_cast<DeviceHandle>(reinterpret_cast<std::uintptr_t>(good) ^ 0x100)};
    std::uint8_t buf[8] = {0xAA, 0x01, 0x03};
    std::uint32_t n = 0;
    for (DeviceHandle h : bad) {
        SCOPED_TRACE(reinterpret_cast<std::uintptr_t>(h));
        EXPECT_NE(driver.reset(h), kDriverOk);
        EXPECT_NE(driver.setLatencyTimer(h, 2), kDriverOk);
        EXPECT_NE(driver.setBaudRate(h, 115200), kDriverOk);
        EXPECT_NE(driver.write(h, buf, 3, &n), kDriverOk);
        EXPECT_NE(driver.getQueueStatus(h, &n), kDriverOk);
        EXPECT_NE(driver.read(h, buf, sizeof buf, &n), kDriverOk);
        EXPECT_NE(driver.close(h), kDriverOk);
    }
    // The good handle was never disturbed.
    EXPECT_EQ(driver.getQueueStatus(good, &n), kDriverOk);
    EXPECT_EQ(driver.close(good), kDriverOk);
    EXPECT_NE(driver.close(good), kDriverOk);
}

// A read of one byte, as the link makes when one byte waits (the last of a
// frame that came alone), takes it.
TEST_F(SerialPty, AReadOfOneByteTakesIt) {
    const DeviceHandle h = openSlave();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(::write(master, "\x03", 1), 1);
    ASSERT_EQ(waitFor(h, 1), 1u);
    std::uint8_t byte = 0;
    std::uint32_t got = 0;
    ASSERT_EQ(driver.read(h, &byte, 1, &got), kDriverOk);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(byte, 0x03);
    EXPECT_EQ(driver.close(h), kDriverOk);
}

// Every open gives a handle of its own: the handles of earlier opens of the
// same tty fail on the later ones.
TEST_F(SerialPty, EachOpenGivesAHandleOfItsOwn) {
    std::vector<DeviceHandle> earlier;
    std::uint32_t n = 0;
    for (int open = 0; open < 5; ++open) {
        SCOPED_TRACE(open);
        const DeviceHandle h = openSlave();
        ASSERT_NE(h, nullptr);
        for (DeviceHandle old : earlier) {
            EXPECT_NE(old, h);
            EXPECT_EQ(driver.getQueueStatus(old, &n), SerialDriver::kFailure);
        }
        EXPECT_EQ(driver.getQueueStatus(h, &n), kDriverOk);
        ASSERT_EQ(driver.close(h), kDriverOk);
        earlier.push_back(h);
    }
}

// One device at a time: a second open is refused and the first goes on.
TEST_F(SerialPty, ASecondOpenIsRefusedWhileOneIsOpen) {
    const DeviceHandle h = openSlave();
    ASSERT_NE(h, nullptr);
    ScopedEnv device("USBDAQ_DEVICE", slavePath);
    DeviceHandle other = reinterpret_cast<DeviceHandle>(0x77);
    EXPECT_EQ(driver.open(0, &other), SerialDriver::kInUse);
    EXPECT_EQ(other, reinterpret_cast<DeviceHandle>(0x77));
    // Another tty too: one device at a time.
    OwnPty second;
    ASSERT_FALSE(second.slave.empty());
    EXPECT_EQ(driver.openPath(second.slave, &other), SerialDriver::kInUse);
    EXPECT_EQ(other, reinterpret_cast<DeviceHandle>(0x77));
    std::uint32_t waiting = 0;
    EXPECT_EQ(driver.getQueueStatus(h, &waiting), kDriverOk);
    ASSERT_EQ(driver.close(h), kDriverOk);
    EXPECT_EQ(driver.open(0, &other), kDriverOk) << "free again once closed";
    EXPECT_EQ(driver.close(other), kDriverOk);
}

TEST_F(SerialPty, UseIsExclusiveUntilClosed) {
    USBDAQ_SKIP_WITHOUT_TIOCGEXCL(slavePath);
    const int keeper = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY);  // as usbdaq-sim holds it
    ASSERT_GE(keeper, 0);
    int exclusive = -1;
    const DeviceHandle h = openSlave();
    ASSERT_EQ(ioctl(keeper, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);
    ASSERT_EQ(driver.close(h), kDriverOk);
    ASSERT_EQ(ioctl(keeper, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0) << "the next user could not open the tty";
    ::close(keeper);
}

// Another program of this library (a second driver here: each open is an
// open file of its own, as another process's is) is refused while the first
// has the tty, root or not, and its refusal disturbs nothing of the first's:
// the tty stays exclusive, keeps its settings, and a reply on its way to the
// first is still there for it.
TEST_F(SerialPty, ASecondUserIsRefusedAndDisturbsNothing) {
    USBDAQ_SKIP_WITHOUT_TIOCGEXCL(slavePath);
    const int keeper = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY);  // as usbdaq-sim holds it
    ASSERT_GE(keeper, 0);
    const DeviceHandle first = openSlave();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(driver.setBaudRate(first, 19200), kDriverOk);
    ASSERT_EQ(::write(master, "\xAA\x00\x00\x01\x03", 5), 5);

    SerialDriver other{sys.path.string()};
    ScopedEnv device("USBDAQ_DEVICE", slavePath);
    DeviceHandle second = nullptr;
    EXPECT_EQ(other.open(0, &second), SerialDriver::kInUse);
    EXPECT_EQ(second, nullptr);

    int exclusive = -1;
    ASSERT_EQ(ioctl(keeper, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);
    termios t{};
    ASSERT_EQ(tcgetattr(master, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
    EXPECT_EQ(waitFor(first, 5), 5u);
    ASSERT_EQ(driver.close(first), kDriverOk);

    // Free again once the first has closed.
    EXPECT_EQ(other.open(0, &second), kDriverOk);
    EXPECT_EQ(other.close(second), kDriverOk);
    ::close(keeper);
}

// A program that is not this library but holds the advisory lock.
TEST_F(SerialPty, ATtyLockedByAnotherProgramIsInUse) {
    const int holder = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    ScopedEnv device("USBDAQ_DEVICE", slavePath);
    DeviceHandle h = nullptr;
    EXPECT_EQ(driver.open(0, &h), SerialDriver::kInUse);
    EXPECT_EQ(descriptorsOn(slavePath), 1) << "the refused open left its descriptor open";
    ::close(holder);
    EXPECT_EQ(driver.open(0, &h), kDriverOk);
    driver.close(h);
}

// A tty that refuses the module's settings (one unplugged in the middle of
// the open) is no device, and is left closed and unlocked for the next open.
TEST_F(SerialPty, AnOpenThatCannotSetTheTtyLeavesItFree) {
    const int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // the lowest free descriptor: the open's
    ASSERT_GE(next, 3);
    ::close(next);
    syscalls::script(syscalls::Call::SetAttr, next, {syscalls::fails(EIO)});
    DeviceHandle h = nullptr;
    const DriverStatus opened = driver.openPath(slavePath, &h);
    const std::size_t unused = syscalls::pending();
    syscalls::clear();
    EXPECT_EQ(opened, SerialDriver::kNoDevice);
    EXPECT_EQ(unused, 0u) << "the open set the tty through another descriptor";
    EXPECT_EQ(descriptorsOn(slavePath), 0) << "a descriptor left open";
    SerialDriver other{sys.path.string()};
    EXPECT_EQ(other.openPath(slavePath, &h), kDriverOk) << "the failed open left the tty locked";
    EXPECT_EQ(other.close(h), kDriverOk);
}

// Exclusive use that another program set (one that takes no lock) is not
// this driver's to end: closing leaves it set. Only root gets past it.
TEST_F(SerialPty, ClosingLeavesAnotherProgramsExclusiveUseAlone) {
    USBDAQ_SKIP_WITHOUT_TIOCGEXCL(slavePath);
    const int other = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(ioctl(other, TIOCEXCL), 0);
    ScopedEnv device("USBDAQ_DEVICE", slavePath);
    DeviceHandle h = nullptr;
    const DriverStatus opened = driver.open(0, &h);
    bool gaveUpRoot = true;
    if (geteuid() != 0) {
        EXPECT_EQ(opened, SerialDriver::kInUse);
    } else {
        ASSERT_EQ(opened, kDriverOk);
        EXPECT_EQ(driver.close(h), kDriverOk);
        // Run as root, the test still sees what everyone else meets: a child
        // that has given root up is refused as in use (the tty is busy), not
        // told there is no such device. The tty is opened to all for it.
        ASSERT_EQ(chmod(slavePath.c_str(), 0666), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
            SerialDriver own{sys.path.string()};
            DeviceHandle mine = nullptr;
            const DriverStatus status = own.openPath(slavePath, &mine);
            _exit(status == SerialDriver::kInUse ? 0 : status == SerialDriver::kNoDevice ? 1 : 2);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        gaveUpRoot = WEXITSTATUS(status) != 3;  // a user namespace may map no other user
        if (gaveUpRoot) {
            EXPECT_EQ(WEXITSTATUS(status), 0) << "as another user: 1 no device, 2 another status, not in use";
        }
    }
    int exclusive = -1;
    ASSERT_EQ(ioctl(other, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);
    ::close(other);
    if (!gaveUpRoot) GTEST_SKIP() << "root here cannot become another user: the refusal others meet was not seen";
}

// Gone for good, and said so by every later call: the link's handshake and
// waits end at once on kGone, but go on trying after a plain failure.
TEST_F(SerialPty, AHungUpTtySaysGoneToEveryCallButClose) {
    const DeviceHandle h = openSlave();
    ASSERT_NE(h, nullptr);
    ::close(master);  // the other end goes away, as usbdaq-sim does when its module vanishes
    master = -1;
    std::uint32_t n = 0;
    EXPECT_EQ(driver.getQueueStatus(h, &n), SerialDriver::kGone) << "the call that finds it";
    std::uint8_t buf[4] = {0xAA, 0x01, 0x03};
    const std::pair<const char*, std::function<DriverStatus()>> later[] = {
        {"getQueueStatus", [&] { return driver.getQueueStatus(h, &n); }},
        {"read", [&] { return driver.read(h, buf, 4, &n); }},
        {"write", [&] { return driver.write(h, buf, 3, &n); }},
        {"setBaudRate", [&] { return driver.setBaudRate(h, 57600); }},
        {"setLatencyTimer", [&] { return driver.setLatencyTimer(h, 2); }},
        {"reset", [&] { return driver.reset(h); }},
    };
    for (int round = 0; round < 2; ++round) {
        for (const auto& [name, call] : later) {
            EXPECT_EQ(call(), SerialDriver::kGone) << name << ", round " << round;
        }
    }
    EXPECT_EQ(driver.close(h), kDriverOk) << "close still releases the handle";
    EXPECT_EQ(driver.getQueueStatus(h, &n), SerialDriver::kFailure) << "closed: no longer its device";
}

// The link reads at most 512 bytes at a time; the backend takes a burst from
// the tty in one go and hands it out in those pieces, in order, none lost.
TEST_F(SerialPty, ABurstLargerThanOneReadArrivesWholeAndInOrder) {
    const DeviceHandle h = openSlave();
    ASSERT_NE(h, nullptr);
    std::string burst(3000, '\0');
    for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<char>(i * 7 + i / 256);
    ASSERT_EQ(::write(master, burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.size() < burst.size() && std::chrono::steady_clock::now() < until) {
        std::uint32_t waiting = 0;
        ASSERT_EQ(driver.getQueueStatus(h, &waiting), kDriverOk);
        std::uint8_t chunk[512];
        std::uint32_t n = 0;
        const std::uint32_t want = std::min<std::uint32_t>(waiting, sizeof chunk);
        ASSERT_EQ(driver.read(h, chunk, want, &n), kDriverOk);
        ASSERT_LE(n, want);
        got.append(reinterpret_cast<char*>(chunk), n);
    }
    EXPECT_EQ(got, burst);
    std::uint32_t waiting = 99;
    ASSERT_EQ(driver.getQueueStatus(h, &waiting), kDriverOk);
    EXPECT_EQ(waiting, 0u);
}

// Bytes the backend already took from the tty are handed out even when the
// other end goes away right after; then the device is gone.
TEST_F(SerialPty, BytesTakenBeforeAHangUpAreStillDelivered) {
    const DeviceHandle h = openSlave();
    ASSERT_NE(h, nullptr);
    const char echo[] = "\xAA\x00\x00\x01\x03";
    ASSERT_EQ(::write(master, echo, 5), 5);
    ASSERT_EQ(waitFor(h, 5), 5u);
    ::close(master);
    master = -1;
    std::uint8_t buf[8];
    std::uint32_t n = 0;
    ASSERT_EQ(driver.read(h, buf, sizeof buf, &n), kDriverOk);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), std::string(echo, 5));
    EXPECT_EQ(driver.getQueueStatus(h, &n), SerialDriver::kGone);
}

// The tty I/O when the system calls do what a real line can make them do:
// take a write in parts, fill the output queue (EAGAIN, then a poll for
// room), stall, be interrupted, fail. A stand-in in front of the pty's
// descriptor scripts each call (syscall_faults.h); the bytes are real, so the
// other end sees what the backend sent.
struct WriteFault {
    const char* name;
    std::vector<syscalls::Outcome> writes;
    std::vector<syscalls::Outcome> polls;
    DriverStatus status;
    std::uint32_t written;  // what the call says it wrote, and the other end got
    bool gone;              // every later call says kGone
};

class SerialWrites : public SerialPty, public ::testing::WithParamInterface<WriteFault> {
protected:
    void TearDown() override {
        syscalls::clear();
        SerialPty::TearDown();
    }
};

TEST_P(SerialWrites, SendExactlyWhatTheySay) {
    using namespace syscalls;
    const WriteFault& c = GetParam();
    const DeviceHandle h = openSlave();
    ASSERT_NE(h, nullptr);
    const int fd = descriptorOf(slavePath);
    ASSERT_GE(fd, 0);
    for (const Outcome& o : c.writes) script(Call::Write, fd, {o});
    for (const Outcome& o : c.polls) script(Call::Poll, fd, {o});
    const std::string request("\xAA\x07\x0A\x01\x02\x00\x03\xE8\x32", 9);
    std::uint32_t written = 99;
    EXPECT_EQ(driver.write(h, reinterpret_cast<const std::uint8_t*>(request.data()), 9, &written), c.status);
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(pending(), 0u) << "every scripted call was made";
    EXPECT_EQ(readMaster(c.written), request.substr(0, c.written));
    clear();
    // The next call: a working line again, or a device gone for good.
    std::uint32_t n = 0;
    const std::uint8_t ping[] = {0xAA, 0x01, 0x03};
    EXPECT_EQ(driver.write(h, ping, 3, &n), c.gone ? SerialDriver::kGone : kDriverOk);
    EXPECT_EQ(driver.getQueueStatus(h, &n), c.gone ? SerialDriver::kGone : kDriverOk);
    if (!c.gone) {
        EXPECT_EQ(readMaster(3), std::string("\xAA\x01\x03", 3));
    }
    EXPECT_EQ(driver.close(h), kDriverOk);
}

using syscalls::fails;
using syscalls::ready;
using syscalls::takes;
using syscalls::timesOut;

INSTANTIATE_TEST_SUITE_P(
    Faults, SerialWrites,
    ::testing::Values(
        WriteFault{"TakenInParts", {takes(1), takes(3), takes(2)}, {}, kDriverOk, 9, false},
        WriteFault{"InterruptedThenWhole", {takes(4), fails(EINTR)}, {}, kDriverOk, 9, false},
        // The output queue is full: the write waits for room, then goes on
        // from where it was.
        WriteFault{"QueueFullThenRoom", {takes(2), fails(EAGAIN)}, {ready(POLLOUT)}, kDriverOk, 9, false},
        // An interrupted poll: the write is tried again.
        WriteFault{"QueueFullPollInterrupted", {fails(EAGAIN)}, {fails(EINTR)}, kDriverOk, 9, false},
        WriteFault{"WouldBlockThenRoom", {takes(5), fails(EWOULDBLOCK)}, {ready(POLLOUT)}, kDriverOk, 9, false},
        // A write that takes nothing and reports no error is a full queue as
        // well, whatever errno an earlier interrupted call left: it waits for
        // room, and fails once none comes.
        WriteFault{"TakesNothingThenRoom", {fails(EINTR), takes(0)}, {ready(POLLOUT)}, kDriverOk, 9, false},
        WriteFault{"TakesNothingAndNoRoom", {fails(EINTR), takes(0)}, {timesOut()}, SerialDriver::kFailure, 0,
                   false},
        // No room for a whole second: the write fails with what it took, and
        // the line is still there.
        WriteFault{"Stalled", {takes(2), fails(EAGAIN)}, {timesOut()}, SerialDriver::kFailure, 2, false},
        WriteFault{"PollFails", {takes(3), fails(EAGAIN)}, {fails(ENOMEM)}, SerialDriver::kFailure, 3, false},
        // The poll says the tty hung up: gone for good.
        WriteFault{"HungUpWhileWaiting", {takes(1), fails(EAGAIN)}, {ready(POLLOUT | POLLHUP)},
                   SerialDriver::kGone, 1, true},
        WriteFault{"ErrorWhileWaiting", {fails(EAGAIN)}, {ready(POLLERR)}, SerialDriver::kGone, 0, true},
        // Errors that mean the tty is not there any more, and others.
        WriteFault{"EIO", {takes(4), fails(EIO)}, {}, SerialDriver::kGone, 4, true},
        WriteFault{"ENXIO", {fails(ENXIO)}, {}, SerialDriver::kGone, 0, true},
        WriteFault{"ENODEV", {fails(ENODEV)}, {}, SerialDriver::kGone, 0, true},
        WriteFault{"EPIPE", {fails(EPIPE)}, {}, SerialDriver::kGone, 0, true},
        WriteFault{"EBADF", {takes(6), fails(EBADF)}, {}, SerialDriver::kGone, 6, true},
        WriteFault{"EINVAL", {takes(6), fails(EINVAL)}, {}, SerialDriver::kFailure, 6, false},
        WriteFault{"ENOSPC", {fails(ENOSPC)}, {}, SerialDriver::kFailure, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// What a read of the tty can meet once FIONREAD has said bytes wait.
struct ReadFault {
    const char* name;
    syscalls::Outcome read;
    DriverStatus status;
    bool gone;
};

class SerialReads : public SerialPty, public ::testing::WithParamInterface<ReadFault> {
protected:
    void TearDown() override {
        syscalls::clear();
        SerialPty::TearDown();
    }
};

TEST_P(SerialReads, AreClassifiedAndLoseNoByte) {
    const ReadFault& c = GetParam();
    const DeviceHandle h = openSlave();
    ASSERT_NE(h, nullptr);
    const int fd = descriptorOf(slavePath);
    ASSERT_GE(fd, 0);
    const char echo[] = "\xAA\x00\x00\x01\x03";
    ASSERT_EQ(::write(master, echo, 5), 5);
    // Until FIONREAD sees them (the pty hands them over at once or nearly).
    for (int i = 0; i < 500; ++i) {
        int waiting = 0;
        if (ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 5) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    syscalls::script(syscalls::Call::Read, fd, {c.read});
    std::uint32_t waiting = 99;
    EXPECT_EQ(driver.getQueueStatus(h, &waiting), c.status);
    EXPECT_EQ(syscalls::pending(), 0u);
    if (c.gone) {
        std::uint8_t buf[8];
        std::uint32_t n = 0;
        EXPECT_EQ(driver.read(h, buf, sizeof buf, &n), SerialDriver::kGone);
        EXPECT_EQ(driver.getQueueStatus(h, &n), SerialDriver::kGone);
    } else {
        // Nothing was taken, or what was is handed out: the bytes are there.
        if (c.status == kDriverOk) {
            EXPECT_EQ(waiting, c.read.error == 0 ? 3u : 0u);
        }
        std::string got;
        for (int i = 0; i < 500 && got.size() < 5; ++i) {
            std::uint8_t buf[8];
            std::uint32_t n = 0;
            if (driver.read(h, buf, sizeof buf, &n) == kDriverOk) got.append(reinterpret_cast<char*>(buf), n);
            if (got.size() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(got, std::string(echo, 5));
    }
    EXPECT_EQ(driver.close(h), kDriverOk);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SerialReads,
    ::testing::Values(ReadFault{"Interrupted", syscalls::fails(EINTR), kDriverOk, false},
                      ReadFault{"WouldBlock", syscalls::fails(EAGAIN), kDriverOk, false},
                      ReadFault{"PartOfWhatWaits", syscalls::takes(3), kDriverOk, false},
                      // 0 bytes from a tty that said bytes wait: hung up.
                      ReadFault{"EndOfFile", syscalls::takes(0), SerialDriver::kGone, true},
                      ReadFault{"EIO", syscalls::fails(EIO), SerialDriver::kGone, true},
                      ReadFault{"EBADF", syscalls::fails(EBADF), SerialDriver::kGone, true},
                      ReadFault{"ENOMEM", syscalls::fails(ENOMEM), SerialDriver::kFailure, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The link spins on the queue while it waits for a reply: an empty tty is
// asked how much waits and is not read (a read per spin sees the reply later
// and costs more). A read that nobody asked the queue before takes what
// waits in the tty, and is the call that finds a hang-up.
TEST_F(SerialPty, AnEmptyTtyIsAskedNotReadAndAReadAloneTakesWhatWaits) {
    const DeviceHandle h = openSlave();
    ASSERT_NE(h, nullptr);
    const int fd = descriptorOf(slavePath);
    ASSERT_GE(fd, 0);
    syscalls::script(syscalls::Call::Read, fd, {});  // counts the reads from here on
    std::uint32_t waiting = 99;
    for (int spin = 0; spin < 100; ++spin) ASSERT_EQ(driver.getQueueStatus(h, &waiting), kDriverOk);
    EXPECT_EQ(waiting, 0u);
    EXPECT_EQ(syscalls::made(syscalls::Call::Read, fd), 0u) << "reads of an empty tty";
    syscalls::clear();

    const char echo[] = "\xAA\x00\x00\x01\x03";
    ASSERT_EQ(::write(master, echo, 5), 5);
    int inTty = 0;
    for (int i = 0; i < 500 && inTty < 5; ++i) {
        if (ioctl(fd, FIONREAD, &inTty) != 0) break;
        if (inTty < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(inTty, 5);
    std::uint8_t buf[8];
    std::uint32_t got = 99;
    ASSERT_EQ(driver.read(h, buf, sizeof buf, &got), kDriverOk);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got), std::string(echo, 5)) << "in one read";

    ::close(master);
    master = -1;
    EXPECT_EQ(driver.read(h, buf, sizeof buf, &got), SerialDriver::kGone) << "the read that finds it";
    EXPECT_EQ(driver.close(h), kDriverOk);
}

// A real pseudo-terminal's output queue holds a few kilobytes: a longer
// write fills it, waits for room while the other end reads, and arrives
// whole and in order; with nobody reading, it stalls and fails after a
// second with what the queue took, which did reach the tty.
TEST_F(SerialPty, AWriteLongerThanTheOutputQueueWaitsForRoom) {
    const DeviceHandle h = openSlave();
    ASSERT_NE(h, nullptr);
    std::vector<std::uint8_t> bytes(256 * 1024);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + i / 4096);
    std::string received;
    std::thread reader([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (received.size() < bytes.size() && std::chrono::steady_clock::now() < until) {
            char buf[4096];
            const ssize_t got = ::read(master, buf, sizeof buf);
            if (got > 0) received.append(buf, static_cast<std::size_t>(got));
            pollfd pfd{master, POLLIN, 0};
            ::poll(&pfd, 1, 5);
        }
    });
    std::uint32_t written = 0;
    const DriverStatus status = driver.write(h, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &written);
    reader.join();
    EXPECT_EQ(status, kDriverOk);
    EXPECT_EQ(written, bytes.size());
    EXPECT_TRUE(received == std::string(bytes.begin(), bytes.end())) << received.size() << " bytes came";

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(driver.write(h, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &written),
              SerialDriver::kFailure);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 5.0);
    ASSERT_GT(written, 0u);
    ASSERT_LT(written, bytes.size());
    std::string queued;
    for (;;) {
        char buf[4096];
        const ssize_t got = ::read(master, buf, sizeof buf);
        if (got <= 0) break;
        queued.append(buf, static_cast<std::size_t>(got));
    }
    EXPECT_EQ(queued.size(), written);
    EXPECT_TRUE(queued == std::string(bytes.begin(), bytes.begin() + written));
}

// Discovery's device 0 is opened as a module's tty: the first tty the chip's
// driver serves. Here /dev/ptmx stands for it (a tty anyone may open, which
// hands out a new pseudo-terminal), listed as bound to the chip's driver in
// a made-up device tree; its latency timer lives beside it there.
TEST(SerialDiscovery, DeviceZeroIsTheFirstTtyFoundAndOpens) {
    ScopedEnv device("USBDAQ_DEVICE", std::nullopt);
    TempDir sys;
    addTty(sys.path, "ptmx", chipDriverName());
    addTty(sys.path, "ttyS0", "");
    SerialDriver driver(sys.path.string());
    DeviceHandle h = nullptr;
    ASSERT_EQ(driver.open(0, &h), kDriverOk);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(driver.open(1, &h), SerialDriver::kNoDevice) << "one tty found: no device 1";
    std::ofstream(sys.path / "ptmx" / "device" / "latency_timer") << "16\n";
    EXPECT_EQ(driver.setLatencyTimer(h, 2), kDriverOk);
    std::ifstream timer(sys.path / "ptmx" / "device" / "latency_timer");
    int ms = 0;
    timer >> ms;
    EXPECT_EQ(ms, 2);
    std::uint32_t waiting = 99;
    EXPECT_EQ(driver.getQueueStatus(h, &waiting), kDriverOk);
    EXPECT_EQ(waiting, 0u);
    EXPECT_EQ(driver.close(h), kDriverOk);
    // The close put the chip's timer back as the open found it.
    std::ifstream after(sys.path / "ptmx" / "device" / "latency_timer");
    after >> ms;
    EXPECT_EQ(ms, 16);
}

// What decides whether a tty's settings are put back: the settings as they
// were before the open, and after the close.
struct TtySettings {
    tcflag_t iflag, oflag, cflag, lflag;
    speed_t ispeed, ospeed;
    cc_t vmin, vtime;
    bool operator==(const TtySettings&) const = default;
};

TtySettings settingsOf(int fd) {
    termios t{};
    EXPECT_EQ(tcgetattr(fd, &t), 0);
    return {t.c_iflag, t.c_oflag, t.c_cflag, t.c_lflag, cfgetispeed(&t), cfgetospeed(&t), t.c_cc[VMIN],
            t.c_cc[VTIME]};
}

// A clock that moves 50 us a reading: DAQ_Open's 6 s of handshakes pass at
// once, on the real tty.
class SteppingClock final : public Clock {
public:
    std::int64_t ticksPerSecond() override { return 1'000'000; }
    std::int64_t ticks() override { return now_ += 50; }

private:
    std::int64_t now_ = 0;
};

// The serial backend as the library's, on the stepping clock, for one scope.
class ScopedSerialBackend {
public:
    ScopedSerialBackend(SerialDriver& serial, SteppingClock& clock)
        : previous_(installBackend({&serial, &clock})) {}
    ~ScopedSerialBackend() { installBackend(previous_); }
    ScopedSerialBackend(const ScopedSerialBackend&) = delete;
    ScopedSerialBackend& operator=(const ScopedSerialBackend&) = delete;

private:
    Backend previous_;
};

// A tty that never answers as a module (another device) gets back the
// settings it had, as another program set them: cooked, echoing, 9600 baud,
// its chip's latency timer at 16 ms. One that answered keeps the link's (raw,
// the rate found, 2 ms) for the next open.
struct SettingsCase {
    const char* name;
    std::function<void(SerialDriver&, const std::string& tty)> use;
    bool putBack;
};

// The driver alone: opened, set as DAQ_Open sets a module's tty (2 ms, here
// 19200 baud), closed after keepSettings or not.
void closeAt19200(SerialDriver& serial, const std::string& tty, bool keep) {
    DeviceHandle h = nullptr;
    ASSERT_EQ(serial.openPath(tty, &h), kDriverOk);
    // Set more than once: what a close puts back is still what the open found.
    ASSERT_EQ(serial.setLatencyTimer(h, 4), kDriverOk);
    ASSERT_EQ(serial.setLatencyTimer(h, 2), kDriverOk);
    ASSERT_EQ(serial.setBaudRate(h, 19200), kDriverOk);
    if (keep) serial.keepSettings(h);
    EXPECT_EQ(serial.close(h), kDriverOk);
}

void PrintTo(const SettingsCase& c, std::ostream* out) { *out << c.name; }

class SettingsAfterClose : public SerialPty, public testing::WithParamInterface<SettingsCase> {};

TEST_P(SettingsAfterClose, AreTheTtysOwnUnlessAModuleAnswered) {
    const int other = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY);  // the other program's
    ASSERT_GE(other, 3);
    termios t{};
    ASSERT_EQ(tcgetattr(other, &t), 0);
    t.c_lflag |= ICANON | ECHO | ISIG;
    t.c_iflag |= ICRNL | IXON;
    t.c_oflag |= OPOST;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    ASSERT_EQ(tcsetattr(other, TCSANOW, &t), 0);
    const TtySettings before = settingsOf(other);
    const fs::path latency = sys.path / fs::path(slavePath).filename() / "device" / "latency_timer";
    std::ofstream(latency) << "16\n";

    GetParam().use(driver, slavePath);

    const TtySettings after = settingsOf(other);
    std::ifstream in(latency);
    std::string latencyAfter;
    in >> latencyAfter;
    EXPECT_EQ(latencyAfter, GetParam().putBack ? "16" : "2") << "the latency timer";
    if (GetParam().putBack) {
        EXPECT_TRUE(after == before) << "lflag " << std::hex << before.lflag << " -> " << after.lflag
                                     << ", speed " << std::dec << before.ospeed << " -> " << after.ospeed;
    } else {
        EXPECT_EQ(after.lflag & (ICANON | ECHO | ISIG), 0u) << "left raw";
        EXPECT_EQ(after.ospeed, static_cast<speed_t>(B19200)) << "at the rate found";
    }
    ::close(other);
}

INSTANTIATE_TEST_SUITE_P(
    SerialPty, SettingsAfterClose,
    testing::Values(
        // DAQ_Open's handshakes at the tty's rate and then the baud table,
        // all unanswered: DAQ_ErrHandshake, and the tty as it was.
        SettingsCase{"AFailedOpen",
                     [](SerialDriver& serial, const std::string& tty) {
                         ScopedEnv device("USBDAQ_DEVICE", tty);
                         SteppingClock clock;
                         ScopedSerialBackend backend(serial, clock);
                         DAQ_Handle h = nullptr;
                         EXPECT_EQ(DAQ_Open(&h), DAQ_ErrHandshake);
                     },
                     true},
        SettingsCase{"ACloseNotToldToKeep",
                     [](SerialDriver& serial, const std::string& tty) { closeAt19200(serial, tty, false); }, true},
        SettingsCase{"ACloseToldToKeep",
                     [](SerialDriver& serial, const std::string& tty) { closeAt19200(serial, tty, true); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A program started with standard descriptors closed: the tty takes none of
// them (its output would go to the module), and is closed on exec.
TEST_F(SerialPty, TheTtyNeverTakesAStandardDescriptor) {
    const std::vector<std::vector<int>> closedSets = {{0}, {1}, {2}, {0, 1, 2}};
    for (const auto& closed : closedSets) {
        std::string which;
        for (int fd : closed) which += std::to_string(fd) + " ";
        SCOPED_TRACE("closed: " + which);
        // Nothing may print while they are closed: the outcome is kept and
        // checked once they are back.
        std::vector<int> saved;
        for (int fd : closed) {
            saved.push_back(fcntl(fd, F_DUPFD_CLOEXEC, 10));
            ::close(fd);
        }
        DeviceHandle h = nullptr;
        const DriverStatus opened = driver.openPath(slavePath, &h);
        std::vector<int> ttyFds;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
            std::error_code linkError;
            if (fs::read_symlink(entry.path(), linkError) == fs::path(slavePath)) {
                ttyFds.push_back(std::stoi(entry.path().filename().string()));
            }
        }
        std::vector<bool> stillClosed;
        for (int fd : closed) stillClosed.push_back(fcntl(fd, F_GETFD) < 0);
        const int tty = ttyFds.size() == 1 ? ttyFds[0] : -1;
        const int flags = tty >= 0 ? fcntl(tty, F_GETFD) : -1;
        if (opened == kDriverOk) driver.close(h);
        for (std::size_t i = 0; i < closed.size(); ++i) {
            dup2(saved[i], closed[i]);
            ::close(saved[i]);
        }

        ASSERT_EQ(opened, kDriverOk);
        ASSERT_EQ(ttyFds.size(), 1u) << "descriptors open on the tty";
        EXPECT_GE(tty, 3);
        EXPECT_NE(flags & FD_CLOEXEC, 0) << "not closed on exec";
        for (std::size_t i = 0; i < closed.size(); ++i) {
            EXPECT_TRUE(stillClosed[i]) << "descriptor " << closed[i];
        }
    }
}

// A child made by fork() keeps neither the tty nor the lock of its open file:
// the parent closes and opens again while the child lives, and the child
// opens its own once the parent has closed. The child's closing of its copy
// leaves the parent's exclusive use alone: another program is still refused,
// and the tty is still exclusive.
TEST_F(SerialPty, AForkedChildKeepsNeitherTheTtyNorItsLock) {
    USBDAQ_SKIP_WITHOUT_TIOCGEXCL(slavePath);
    const int keeper = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY);  // as usbdaq-sim holds it
    ASSERT_GE(keeper, 0);
    const DeviceHandle h = openSlave();
    ASSERT_NE(h, nullptr);
    int ready[2], parentClosed[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(parentClosed), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Each fault a bit of the exit status; nothing else runs here.
        int faults = 0;
        std::uint32_t n = 0;
        if (driver.getQueueStatus(h, &n) == kDriverOk) faults |= 1;  // the parent's device, still open here
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (fs::read_symlink(entry.path(), ec) == fs::path(slavePath) &&
                entry.path().filename() != std::to_string(keeper)) {
                faults |= 2;  // the tty's descriptor was inherited and kept
            }
        }
        char c = 0;
        if (::write(ready[1], "r", 1) != 1 || ::read(parentClosed[0], &c, 1) != 1) faults |= 4;
        DeviceHandle own = nullptr;
        if (driver.openPath(slavePath, &own) != kDriverOk) {
            faults |= 8;
        } else if (driver.close(own) != kDriverOk) {
            faults |= 16;
        }
        _exit(faults);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);

    // The child has closed its copy: the parent's use is as it was.
    int exclusive = -1;
    ASSERT_EQ(ioctl(keeper, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1) << "the child cleared the parent's exclusive use";
    SerialDriver other{sys.path.string()};
    DeviceHandle second = nullptr;
    EXPECT_EQ(other.openPath(slavePath, &second), SerialDriver::kInUse)
        << "the child dropped the parent's lock";
    ASSERT_EQ(::write(master, "\xAA\x00\x00\x01\x03", 5), 5);
    EXPECT_EQ(waitFor(h, 5), 5u) << "the parent's device still reads";

    ASSERT_EQ(driver.close(h), kDriverOk);
    DeviceHandle again = nullptr;
    EXPECT_EQ(driver.openPath(slavePath, &again), kDriverOk) << "the child keeps the tty locked";
    if (again != nullptr) {
        EXPECT_EQ(driver.close(again), kDriverOk);
    }

    ASSERT_EQ(::write(parentClosed[1], "c", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "faults in the child (bits): 1 the parent's handle answered, "
                                         "2 the tty's descriptor kept, 4 the pipe, 8 its own open failed, "
                                         "16 its close failed";
    for (int fd : {ready[0], ready[1], parentClosed[0], parentClosed[1], keeper}) ::close(fd);
}

bool descriptorOpenOn(const std::string& path) {
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) == fs::path(path)) return true;
    }
    return false;
}

// Every driver of the process forgets its tty in a child made by fork(), not
// only the newest; a driver destroyed while open closed its tty and is no
// longer among them, whether it was the newest or not; and the child can
// make drivers of its own.
TEST(SerialFork, EveryDriverOfTheProcessForgetsItsTtyInAChild) {
    OwnPty ptys[4];
    std::unique_ptr<SerialDriver> drivers[4];
    for (int i = 0; i < 4; ++i) {
        ASSERT_FALSE(ptys[i].slave.empty());
        drivers[i] = std::make_unique<SerialDriver>();
        DeviceHandle h = nullptr;
        ASSERT_EQ(drivers[i]->openPath(ptys[i].slave, &h), kDriverOk) << i;
    }
    drivers[1].reset();  // one from the middle of the list
    drivers[3].reset();  // the newest
    EXPECT_FALSE(descriptorOpenOn(ptys[1].slave)) << "destroyed while open, it closed its tty";
    EXPECT_FALSE(descriptorOpenOn(ptys[3].slave));
    ASSERT_TRUE(descriptorOpenOn(ptys[0].slave));
    ASSERT_TRUE(descriptorOpenOn(ptys[2].slave));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(5);  // a lock left held would hang the child: it dies instead
        int faults = 0;
        if (descriptorOpenOn(ptys[0].slave)) faults |= 1;
        if (descriptorOpenOn(ptys[2].slave)) faults |= 2;
        {
            SerialDriver own;
            DeviceHandle h = nullptr;
            if (own.openPath(ptys[0].slave, &h) == kDriverOk) faults |= 4;  // the parent's, still locked
        }
        _exit(faults);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child hung or crashed";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "faults in the child (bits): 1 the oldest driver's tty kept, "
                                         "2 a middle driver's tty kept, 4 the parent's tty opened again";
    EXPECT_TRUE(descriptorOpenOn(ptys[0].slave)) << "the parent's are its own";
    drivers[0].reset();
    drivers[2].reset();
    EXPECT_FALSE(descriptorOpenOn(ptys[0].slave));
    EXPECT_FALSE(descriptorOpenOn(ptys[2].slave));
}

TEST(SerialOpen, TheSettingMustNameATty) {
    SerialDriver driver;
    DeviceHandle h = nullptr;
    for (const char* path : {"/dev/null", "/nonexistent/tty", "/tmp"}) {
        SCOPED_TRACE(path);
        ScopedEnv device("USBDAQ_DEVICE", std::string(path));
        const int before = descriptorsOn(path);  // the test runner may hold /dev/null
        EXPECT_EQ(driver.open(0, &h), SerialDriver::kNoDevice);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(descriptorsOn(path), before) << "a descriptor left open";
    }
}

}  // namespace
}  // namespace usbdaq::driver
