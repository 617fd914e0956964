// The widgets of a console test need an application object: one per test program,
// made before the first test and gone after the last. Offscreen unless the program
// draws on a display of its own (xvfb-run).
#pragma once

#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>
#include <memory>

namespace roadtest {

class QtApplication : public ::testing::Environment {
public:
    QtApplication(const char* name, bool offscreen) : name_(name), offscreen_(offscreen) {}
    void SetUp() override {
        if (offscreen_)
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
        static int argc = 1;
        static char* argv[] = {const_cast<char*>(name_), nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
        QApplication::setStyle("Fusion");
    }
    void TearDown() override { app_.reset(); }

private:
    const char* name_;
    bool offscreen_;
    std::unique_ptr<QApplication> app_;
};

} // namespace roadtest
