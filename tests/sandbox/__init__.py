# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""The port sandbox: the installed tool against simulated ports in a private /dev."""
