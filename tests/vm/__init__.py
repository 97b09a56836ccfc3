# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""The kernel's real serial driver: the installed tool on emulated 16550 UARTs in a virtual PC."""
