// QtTest programs: every test class registers itself by name with STRATA_QTEST, and
// the program runs the class its first argument names (all classes without one), each
// with the remaining arguments of QTest::qExec.
#pragma once

#include <QObject>

namespace testsupport {

using QtTestFactory = QObject* (*)();
bool RegisterQtTest(const char* name, QtTestFactory factory);

} // namespace testsupport

#define STRATA_QTEST(Class)                                                                                  \
    static const bool Class##Registered [[maybe_unused]] =                                                   \
        ::testsupport::RegisterQtTest(#Class, []() -> QObject* { return new Class; });
