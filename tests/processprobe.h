// SPDX-License-Identifier: MIT
#pragma once

#include <QtGlobal>

#include <sys/types.h>

// What a process holds, read from /proc: for the soak tests, which must end where they started.
namespace ProcessProbe {

int openDescriptors(pid_t pid);
int threads(pid_t pid);
qint64 residentKiB(pid_t pid);

} // namespace ProcessProbe
