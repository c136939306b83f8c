#pragma once

// Conditions under which file tests show real faults.

#include <cstdlib>
#include <ctime>
#include <unistd.h>

// Date-times must not depend on the machine's zone: run in one far from UTC,
// so that a local time would show. Permission bits do not bind root: run as
// an ordinary user so that the host refuses what it should. False when the
// user could not be changed.
inline bool RunFarFromUtcAsOrdinaryUser()
{
    setenv("TZ", "XST-5:45", 1);
    tzset();
    return ::geteuid() != 0 || (::setgid(65534) == 0 && ::setuid(65534) == 0);
}

// A test's main that runs it so, as QTEST_MAIN would run it otherwise.
#define TEST_MAIN_FAR_FROM_UTC_AS_ORDINARY_USER(TestClass) \
    int main(int argc, char **argv) \
    { \
        if (!RunFarFromUtcAsOrdinaryUser()) \
            return 1; \
        QCoreApplication app(argc, argv); \
        TestClass test; \
        return QTest::qExec(&test, argc, argv); \
    }
