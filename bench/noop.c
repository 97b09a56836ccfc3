// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
/* A static no-op: what starting a process costs here. */
int main(void) { return 0; }
