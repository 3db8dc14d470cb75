// A fixture: a fake module installed as the backend and already open, with
// its call log empty, for tests that drive the link directly.
#pragma once

#include <gtest/gtest.h>

#include "support/fake_module.h"

namespace usbdaq::test {

class OpenedFake : public ::testing::Test {
protected:
    OpenedFake() : backend_(fake) {
        driver::DeviceHandle h = nullptr;
        fake.open(0, &h);
        fake.calls.clear();
    }
    FakeModule fake;
    driver::DeviceHandle handle = fake.handle();

private:
    ScopedBackend backend_;
};

}  // namespace usbdaq::test
