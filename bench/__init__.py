# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""The benchmark: the tool against its floor, its peer and a no-op, in the port sandbox."""
