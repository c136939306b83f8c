/*
 * Sets the SIGXFSZ disposition to ignore for the whole process.
 */
#include "platform/FileSizeLimit.h"

#include <csignal>

void IgnoreFileSizeLimitSignal()
{
    std::signal(SIGXFSZ, SIG_IGN);
}
