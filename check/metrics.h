// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// The answer as Prometheus metrics in the text format, for node_exporter's
// textfile collector: whether a scan is safe, each port's verdict and the
// reason it rests on, the port the boot's scan found (the manual page lists
// them).
#pragma once

#include "words.h"

#include <cstdio>

void print_prometheus(std::FILE* out, const Report& report);
