# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""adapter-sim, started and stopped from Python: one port's far end, on a pty of its own or a VM's UART's."""
