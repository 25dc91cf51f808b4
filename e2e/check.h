// The checks of the end-to-end scenario programs: each failed check prints its line and what
// it saw; Finish prints the count and gives the exit status. Plain and single-threaded.
#ifndef HIDCTL_E2E_CHECK_H
#define HIDCTL_E2E_CHECK_H

#include <stdio.h>
#include <time.h>

namespace e2e {

inline int checks = 0;
inline int failures = 0;
inline const char *section = "";

inline bool Check(bool ok, const char *what, int line)
{
    ++checks;
    if (!ok) {
        ++failures;
        printf("FAILED [%s] line %d: %s\n", section, line, what);
    }
    return ok;
}

inline bool CheckEq(long long actual, long long expected, const char *what, int line)
{
    ++checks;
    if (actual != expected) {
        ++failures;
        printf("FAILED [%s] line %d: %s is %lld (0x%llx), expected %lld (0x%llx)\n", section, line,
               what, actual, static_cast<unsigned long long>(actual), expected,
               static_cast<unsigned long long>(expected));
    }
    return actual == expected;
}

// Starts a group of checks; prints how the previous group ended.
inline void Section(const char *name)
{
    static int checksBefore = 0;
    static int failuresBefore = 0;
    if (*section != '\0')
        printf("%-28s %3d checks, %d failed\n", section, checks - checksBefore,
               failures - failuresBefore);
    checksBefore = checks;
    failuresBefore = failures;
    section = name;
}

inline int Finish(const char *program)
{
    Section("");
    printf("%s: %d checks, %d failed\n", program, checks, failures);
    return failures == 0 && checks > 0 ? 0 : 1;
}

inline double Seconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

} // namespace e2e

#define CHECK(condition) e2e::Check((condition), #condition, __LINE__)
#define CHECK_EQ(actual, expected)                                                               \
    e2e::CheckEq(static_cast<long long>(actual), static_cast<long long>(expected),             \
                 #actual " == " #expected, __LINE__)

#endif
