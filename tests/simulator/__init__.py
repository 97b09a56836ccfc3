# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""adapter-sim, started and stopped from Python: one port's far end, on a pty or a VM's socket."""
