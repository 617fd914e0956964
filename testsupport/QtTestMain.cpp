// Runs inside a machine of its own, entered before the program's static objects are
// built, as the GoogleTest programs do (TestMain.cpp). The style is fixed so that
// geometry and screenshots do not depend on the desktop the test runs under.
#include "testsupport/QtTestMain.h"
#include "testsupport/TestMachine.h"

#include <QApplication>
#include <QStyle>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace {

testsupport::TestMachine* g_machine = nullptr;

__attribute__((constructor(101))) void EnterTestMachine() {
    ::setenv("STRATA_BIN_DIR", STRATA_TEST_BIN_DIR, 0);
    ::setenv("STRATA_SOURCE_DIR", STRATA_TEST_SOURCE_DIR, 0);
    ::setenv("STRATA_TEST", "1", 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    g_machine = new testsupport::TestMachine;
}

std::map<std::string, testsupport::QtTestFactory>& Registry() {
    static std::map<std::string, testsupport::QtTestFactory> registry;
    return registry;
}

} // namespace

bool testsupport::RegisterQtTest(const char* name, QtTestFactory factory) {
    return Registry().emplace(name, factory).second;
}

int main(int argc, char** argv) {
    int rc = 0;
    {
        QApplication app(argc, argv);
        QApplication::setStyle("Fusion");
        std::string only = argc > 1 && argv[1][0] != '-' ? argv[1] : "";
        if (!only.empty() && !Registry().count(only)) {
            std::fprintf(stderr, "no test class %s\n", only.c_str());
            rc = 2;
        }
        for (const auto& [name, factory] : Registry()) {
            if (rc == 2 || (!only.empty() && name != only))
                continue;
            std::unique_ptr<QObject> test(factory());
            QStringList args{QString::fromLocal8Bit(argv[0])};
            for (int i = only.empty() ? 1 : 2; i < argc; ++i)
                args << QString::fromLocal8Bit(argv[i]);
            rc |= QTest::qExec(test.get(), args) ? 1 : 0;
        }
    }
    delete g_machine;
    g_machine = nullptr;
    return rc;
}
